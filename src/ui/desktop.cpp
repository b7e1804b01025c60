#include "ui/desktop.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPointer>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/app_controller.h"
#include "app/shutdown_signals.h"
#include "base/mutex.h"
#include "config/ini_file.h"
#include "ui/display_probe.h"
#include "ui/main_window.h"
#include "ui/ui_language.h"
#include "ui/vornel_icons.h"

namespace {

// Hands SIGINT and SIGTERM from the signal watcher thread to the window. A signal that
// comes before the window exists is kept and delivered when it does; after the window has
// gone, signals are dropped.
class SignalRelay {
  public:
    void signalled() {
        MutexLock lock(mutex_);
        pending_ = true;
        deliverLocked();
    }
    void attach(MainWindow* window) {
        MutexLock lock(mutex_);
        window_ = window;
        deliverLocked();
    }

  private:
    void deliverLocked() REQUIRES(mutex_) {
        if (window_ == nullptr || !pending_) return;
        pending_ = false;
        QMetaObject::invokeMethod(window_, "exitOnSignal", Qt::QueuedConnection);
    }

    Mutex mutex_;
    MainWindow* window_ GUARDED_BY(mutex_) = nullptr;
    bool pending_ GUARDED_BY(mutex_) = false;
};

// Japanese labels: when the Noto CJK fonts are there, their Japanese face comes first for
// every character the default face lacks (the Chinese faces draw some kanji differently).
void preferJapaneseGlyphs(QApplication& app) {
    static const char* const kJapaneseFamilies[] = {"Noto Sans CJK JP", "Noto Serif CJK JP"};
    const QStringList installed = QFontDatabase::families();
    for (const char* family : kJapaneseFamilies) {
        const QString name = QString::fromLatin1(family);
        if (!installed.contains(name)) continue;
        QFont font = app.font();
        font.setFamilies({font.family(), name});
        app.setFont(font);
        return;
    }
}

}  // namespace

int runDesktop(int argc, char** argv, const std::string& iniPath, DisplayProbe& display,
               const std::function<void(MainWindow&)>& onShown) {
    // Before QApplication: its platform plugin may start threads, and every thread must
    // inherit the blocked signals.
    auto relay = std::make_shared<SignalRelay>();
    watchShutdownSignals([relay] { relay->signalled(); });

    QApplication app(argc, argv);
    display.release();
    QApplication::setApplicationName(QStringLiteral("Vornel"));
    // Hiding into the tray and closing a dialog while hidden must not end the program: only
    // a completed shutdown does.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(vornel_icons::appIcon());
    preferJapaneseGlyphs(app);
    // The window is made in the language of the settings file, before start-up loads it.
    IniFile ini;
    ini.load(iniPath);
    ui_language::apply(ini.getString("main", "language", "ja"));

    int code;
    {
        // The controller goes first: while it stops it still talks to its window.
        MainWindow window;
        AppController controller(window, iniPath);
        window.attach(controller);
        QObject::connect(&window, &MainWindow::ended, &app, [] { QCoreApplication::exit(0); });
        relay->attach(&window);
        window.show();
        window.start();
        if (onShown) onShown(window);
        code = QApplication::exec();
        relay->attach(nullptr);
    }
    return code;
}
