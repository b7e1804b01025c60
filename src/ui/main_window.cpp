/*
 * The desktop's main window and tray icon, acting as the AppController's view. Buttons and tray
 * entries call into the controller, and the controller calls back through the AppView methods to
 * change the title, labels, tray and log. Work from other threads reaches this thread through
 * post(), which queues the task under postedMutex_ and then a queued runPostedTask call, while log
 * changes are coalesced through logRefreshPending_. attach() must precede start() and any user
 * event, since most handlers dereference controller_. The Exit button, the close box, the tray's
 * Exit and exitOnSignal all end in controller shutdown, whose closeWindow() sets ended_ so that a
 * close is finally accepted.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cassert>

#include "app/app_controller.h"
#include "ui/about_dialog.h"
#include "ui/connections_dialog.h"
#include "ui/general_settings_dialog.h"
#include "ui/modal_prompts.h"
#include "ui/services_dialog.h"
#include "ui/ui_language.h"
#include "ui/vornel_icons.h"

namespace {

QString qtext(const std::string& s) {
    return QString::fromStdString(s);
}

// The labels that run control puts on the Start/Stop button and the tray menu.
[[maybe_unused]] constexpr const char* kRunControlLabels[] = {
    QT_TRANSLATE_NOOP("MainWindow", "停止"), QT_TRANSLATE_NOOP("MainWindow", "&Stop"),
    QT_TRANSLATE_NOOP("MainWindow", "&Start")};

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      appIcon_(vornel_icons::appIcon()),
      activeIcon_(vornel_icons::activeIcon()),
      tray_(this) {
    setWindowIcon(appIcon_);
    setWindowTitle(qtext(AppController::kVersionText));

    auto makeButton = [this](const char* name) {
        auto* button = new QPushButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setMinimumWidth(84);
        return button;
    };
    generalButton_ = makeButton("generalSettingsButton");
    servicesButton_ = makeButton("servicesButton");
    connectionsButton_ = makeButton("connectionsButton");
    pauseButton_ = makeButton("pauseButton");
    pauseButton_->setCheckable(true);
    clearButton_ = makeButton("clearLogButton");
    startStopButton_ = makeButton("startStopButton");
    exitButton_ = makeButton("exitButton");
    // Enter anywhere in the window presses Exit.
    exitButton_->setDefault(true);

    logView_ = new QPlainTextEdit(this);
    logView_->setObjectName(QStringLiteral("logView"));
    logView_->setReadOnly(true);
    logView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    logView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logView_->setMinimumSize(600, 320);
    QPalette palette = logView_->palette();
    palette.setColor(QPalette::Base, QColor(245, 245, 245));
    palette.setColor(QPalette::Text, Qt::black);
    logView_->setPalette(palette);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    for (QPushButton* b : {generalButton_, servicesButton_, connectionsButton_, pauseButton_,
                           clearButton_, startStopButton_, exitButton_}) {
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    layout->addLayout(buttons);
    layout->addWidget(logView_);
    // The window cannot be resized: it takes the layout's size, with the log at least 600 by 320.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The window menu: a right click anywhere on the window outside the log.
    aboutAction_ = new QAction(this);
    connect(aboutAction_, &QAction::triggered, this, &MainWindow::showAbout);
    addAction(aboutAction_);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    connect(generalButton_, &QPushButton::clicked, this, &MainWindow::openGeneralSettings);
    connect(servicesButton_, &QPushButton::clicked, this, &MainWindow::openServices);
    connect(connectionsButton_, &QPushButton::clicked, this, &MainWindow::openConnections);
    connect(pauseButton_, &QPushButton::clicked, this,
            [this](bool checked) { controller_->pauseToggle(checked); });
    connect(clearButton_, &QPushButton::clicked, this, [this] { controller_->clearLog(); });
    connect(startStopButton_, &QPushButton::clicked, this, [this] { controller_->startStop(); });
    connect(exitButton_, &QPushButton::clicked, this, &MainWindow::exitFromWindow);

    // The tray actions must exist before retranslate, which sets their texts.
    trayStartStop_ = trayMenu_.addAction(QString());
    trayMenu_.addSeparator();
    trayAbout_ = trayMenu_.addAction(QString());
    trayExit_ = trayMenu_.addAction(QString());
    // controller_ is still null here, so the Start/Stop texts stay empty until attach().
    retranslate();
    connect(&trayMenu_, &QMenu::aboutToShow, this, [this] {
        // startStopLabelChanged updates only the button, so the tray entry's label is refreshed
        // each time the menu opens.
        trayStartStop_->setText(shownLabel(controller_->startStopLabel()));
        // The desktop shows the menu by itself; while a dialog is open or the program is
        // closing its entries do nothing.
        const bool enabled = !trayIgnoresInput();
        for (QAction* action : trayMenu_.actions()) action->setEnabled(enabled);
    });
    connect(trayStartStop_, &QAction::triggered, this, [this] {
        // Checked again at the click: a dialog may have opened or shutdown begun since the menu
        // was shown.
        if (!trayIgnoresInput()) controller_->startStop();
    });
    connect(trayAbout_, &QAction::triggered, this, [this] {
        if (!trayIgnoresInput()) showAbout();
    });
    connect(trayExit_, &QAction::triggered, this, [this] {
        if (!trayIgnoresInput()) exitFromTray();
    });
    tray_.setContextMenu(&trayMenu_);
    connect(&tray_, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);
}

MainWindow::~MainWindow() = default;

void MainWindow::attach(AppController& controller) {
    controller_ = &controller;
    // Now that a controller exists, the Start/Stop texts can be filled.
    retranslate();
}

void MainWindow::start() {
    assert(controller_ != nullptr);
    controller_->start();
    // The window language follows the controller's settings once the controller has started.
    ui_language::apply(controller_->settings().language);
}

void MainWindow::retranslate() {
    generalButton_->setText(tr("一般設定"));
    servicesButton_->setText(tr("サービス設定"));
    connectionsButton_->setText(tr("接続状況"));
    pauseButton_->setText(tr("一時停止"));
    clearButton_->setText(tr("ログ消去"));
    // Until a controller is attached there is no run state to show.
    const QString startStop =
        controller_ != nullptr ? shownLabel(controller_->startStopLabel()) : QString();
    startStopButton_->setText(startStop);
    exitButton_->setText(tr("終了"));
    aboutAction_->setText(tr("Vornelについて"));
    trayStartStop_->setText(startStop);
    trayAbout_->setText(tr("Vornelについて"));
    trayExit_->setText(tr("終了"));
}

QString MainWindow::shownLabel(const std::string& label) {
    // Looked up by source text in the "MainWindow" context that kRunControlLabels marks; a label
    // with no translation is shown as given.
    return QCoreApplication::translate("MainWindow", label.c_str());
}

void MainWindow::exitFromWindow() {
    hide();
    // Shutdown runs later from the event loop, not inside the button's or close event's handler.
    post([this] { controller_->shutdown(); });
}

void MainWindow::exitFromTray() {
    post([this] { controller_->shutdown(); });
}

void MainWindow::exitOnSignal() {
    // A second signal, or one after any other exit has begun, does nothing.
    if (!controller_->isClosing()) exitFromWindow();
}

CConnectionsDlg* MainWindow::connectionsWindow() const {
    return connectionsWindow_;
}

void MainWindow::openModal(QDialog* dialog) {
    // Shown without exec(), so the event loop and posted tasks keep running. deleteLater defers
    // deletion to the event loop, so the handlers on accepted still read the dialog.
    dialog->setWindowModality(Qt::ApplicationModal);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->show();
}

void MainWindow::openGeneralSettings() {
    auto* dialog = new GeneralSettingsDialog(controller_->settings(), this);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        // Shutdown may have begun while the dialog was open; the chosen values are then dropped.
        if (controller_->isClosing()) return;
        controller_->setLanguage(dialog->language());
        controller_->applyGeneralSettings(dialog->autohide(), dialog->autominimize(),
                                          dialog->certfile(), dialog->logfile());
        ui_language::apply(dialog->language());
    });
    openModal(dialog);
}

void MainWindow::openServices() {
    openModal(new ServicesDialog(*controller_, this));
}

void MainWindow::openConnections() {
    auto* dialog = new CConnectionsDlg(*controller_, this);
    // connectionsWindow_ is a QPointer, so it is also nulled if the dialog is deleted;
    // refreshConnections reaches the list only while it is open.
    connectionsWindow_ = dialog;
    controller_->connectionsWindowOpen = true;
    connect(dialog, &QDialog::finished, this, [this] {
        connectionsWindow_ = nullptr;
        controller_->connectionsWindowOpen = false;
    });
    openModal(dialog);
}

void MainWindow::showAbout() {
    openModal(new AboutDialog(this));
}

bool MainWindow::trayAvailable() const {
    // A value set by setTrayAvailable wins; otherwise Qt is asked on each call.
    return trayAvailable_.has_value() ? *trayAvailable_ : QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::hideIntoTray() {
    if (trayAvailable()) {
        hide();
    } else {
        // With no tray, an ordinary minimise leaves the window reachable from the taskbar.
        showMinimized();
    }
}

bool MainWindow::trayIgnoresInput() const {
    // Any open dialog from openModal is application-modal, so it makes activeModalWidget non-null.
    return controller_->isClosing() || QApplication::activeModalWidget() != nullptr;
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (trayIgnoresInput()) return;
    // Only Trigger toggles the window; the context menu comes from setContextMenu.
    if (reason == QSystemTrayIcon::Trigger) toggleWindow();
}

void MainWindow::toggleWindow() {
    if (isVisible()) {
        hide();
        return;
    }
    // showNormal also clears a minimised state before the window is raised and activated.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::trayIconAdd(const QString& tooltip, bool active) {
    tray_.setIcon(active ? activeIcon_ : appIcon_);
    tray_.setToolTip(tooltip);
    // Shown on the first call only; later calls change just the icon and tooltip. trayIconRemove
    // leaves trayAdded_ set, so a later call does not show the icon again.
    if (!trayAdded_) {
        trayAdded_ = true;
        tray_.show();
    }
}

void MainWindow::trayIconRemove() {
    tray_.hide();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (ended_) {
        event->accept();
        return;
    }
    // Until shutdown's closeWindow sets ended_, a close is turned into the Exit path.
    event->ignore();
    exitFromWindow();
}

void MainWindow::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retranslate();
    // Only a minimise while a tray exists leads on to hiding.
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !trayAvailable()) return;
    // Not while the state change is being delivered: the platform is still minimising.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The window may have been restored before this queued call runs.
            if (!isMinimized()) return;
            hide();
            // The minimised flag is cleared so that the next show brings the window back normal,
            // not minimised.
            setWindowState(windowState() & ~Qt::WindowMinimized);
        },
        Qt::QueuedConnection);
}

void MainWindow::reject() {
    if (controller_->isClosing()) {
        hide();  // ends the window; shutdown ends the program when it completes
        return;
    }
    hideIntoTray();
}

// One queued call is made per task, and each runPostedTask takes one task from the front, so tasks
// run in posting order.
void MainWindow::post(std::function<void()> task) {
    {
        MutexLock lock(postedMutex_);
        posted_.push_back(std::move(task));
    }
    QMetaObject::invokeMethod(this, "runPostedTask", Qt::QueuedConnection);
}

void MainWindow::postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) {
    // Timers belong to the user-interface thread, so the timer is started there. A timer
    // with the window as its context never fires once the window is gone.
    post([this, due, task = std::move(task)] {
        // Rounded up, so a due time 0.3 ms ahead waits 1 ms instead of firing early at 0.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (wait.count() <= 0) {
            task();
        } else {
            QTimer::singleShot(wait, Qt::PreciseTimer, this, task);
        }
    });
}

void MainWindow::runPostedTask() {
    std::function<void()> task;
    {
        MutexLock lock(postedMutex_);
        // Guards against a call that finds no task waiting.
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.pop_front();
    }
    // Run outside the lock, so the task may post further tasks.
    task();
}

void MainWindow::titleChanged(const std::string& title, int connectionCount) {
    setWindowTitle(qtext(title));
    // The tray shows the active icon while any connection exists; the first call also makes the
    // tray icon appear.
    trayIconAdd(qtext(title), connectionCount != 0);
}

void MainWindow::startStopLabelChanged(const std::string& label) {
    startStopButton_->setText(shownLabel(label));
}

void MainWindow::pauseReleased() {
    pauseButton_->setChecked(false);
}

void MainWindow::pausePressed() {
    pauseButton_->setChecked(true);
}

void MainWindow::showMessageBox(const std::string& text) {
    MessageBox::information(this, qtext(text));
}

void MainWindow::refreshConnections() {
    if (connectionsWindow_ != nullptr) connectionsWindow_->refreshList();
}

void MainWindow::minimizeToTray() {
    hideIntoTray();
}

void MainWindow::removeTrayIcon() {
    trayIconRemove();
}

void MainWindow::closeWindow() {
    ended_ = true;
    hide();
    emit ended();
}

// Nothing is done per line: refreshLogView redraws the log from the whole view text.
void MainWindow::logAppended(const std::string&) {}

void MainWindow::viewTextChanged() {
    // Many messages may arrive before this thread gets to them: one refresh shows them all.
    if (logRefreshPending_.exchange(true)) return;
    QMetaObject::invokeMethod(this, "refreshLogView", Qt::QueuedConnection);
}

void MainWindow::refreshLogView() {
    // Cleared before the text is read, so a change that arrives during the read queues another
    // refresh instead of being lost.
    logRefreshPending_.store(false);
    QString text = qtext(controller_->activityLog().viewText());
    // Carriage returns are dropped so that CRLF line ends show as single breaks.
    text.remove(QLatin1Char('\r'));
    logView_->setPlainText(text);
    // The view scrolls to the end so that the newest line is visible.
    logView_->moveCursor(QTextCursor::End);
    QScrollBar* bar = logView_->verticalScrollBar();
    bar->setValue(bar->maximum());
}
