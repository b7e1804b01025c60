/*
 * Builds a MainWindow and its AppController over an INI file written into a temporary directory,
 * and gives tests ways to wait on the event loop, read the log view, find buttons and end the
 * program. Waiting polls a condition while processing events, so the window stays live; waitForLog
 * and exit are both built on waitUntil. The ended_ flag, set from the window's ended signal, is
 * what exit waits for and what the destructor checks before it tears anything down.
 */
#include "desktop_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QAbstractButton>
#include <QDebug>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/app_controller.h"

// The INI file is written before the controller is made, because the controller is given its path.
// The window is attached to the controller before start, so both are linked when start runs.
DesktopHarness::DesktopHarness(const std::string& iniText) {
    writeFile(iniPath(), iniText);
    window_ = std::make_unique<MainWindow>();
    controller_ = std::make_unique<AppController>(*window_, iniPath());
    window_->attach(*controller_);
    QObject::connect(window_.get(), &MainWindow::ended, [this] { ended_ = true; });
    window_->show();
    window_->start();
}

DesktopHarness::~DesktopHarness() {
    if (!ended_) exit();
    controller_.reset();  // it still talks to its window while it stops
    window_.reset();
    // Objects queued for deferred deletion are deleted now, before the next test step runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool DesktopHarness::waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // The condition is checked once more after the deadline, so a condition that became true
        // during the last wait is not reported as a timeout.
        if (deadline.hasExpired()) return done();
        QTest::qWait(5);
    }
    return true;
}

QStringList DesktopHarness::logLines() const {
    const auto* view = window_->findChild<QPlainTextEdit*>(QStringLiteral("logView"));
    QStringList lines = view->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Drops the 11-character "[HH:MM:SS] " stamp, so "[12:00:01] probe" becomes "probe".
    for (QString& line : lines) line = line.mid(11);
    return lines;
}

int DesktopHarness::countLog(const QString& message) const {
    return static_cast<int>(logLines().count(message));
}

bool DesktopHarness::waitForLog(const QString& message, int times, int timeoutMs) {
    if (waitUntil([&] { return countLog(message) >= times; }, timeoutMs)) return true;
    qWarning().noquote() << "waited in vain for" << times << "x" << message << "; the log:\n"
                         << logLines().join(QLatin1Char('\n'));
    return false;
}

int DesktopHarness::boundPort(size_t index) {
    return app().listeningPort(index);
}

QPushButton* DesktopHarness::button(const char* objectName) const {
    return window_->findChild<QPushButton*>(QString::fromLatin1(objectName));
}

void DesktopHarness::click(const char* objectName) const {
    QTest::mouseClick(button(objectName), Qt::LeftButton);
}

void DesktopHarness::toggle(QAbstractButton* box) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
}

bool DesktopHarness::exit(int timeoutMs) {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    window_->exitFromWindow();
    return waitUntil([this] { return ended_; }, timeoutMs);
}

QRgb lowerHalfColour(const QIcon& icon) {
    const QImage image = icon.pixmap(32, 32).toImage();
    // Left of the arrows, clear of the border.
    return image.pixel(image.width() / 10, image.height() * 7 / 10);
}

std::string tunnelTo(const std::string& label, int backendPort) {
    return label + "|0|127.0.0.1|0|127.0.0.1|" + std::to_string(backendPort);
}
