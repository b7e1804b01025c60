#pragma once

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_view.h"
#include "base/mutex.h"

class AppController;
class CConnectionsDlg;
class QAction;
class QPlainTextEdit;
class QPushButton;

// The desktop program's one permanent window: seven buttons over the activity log, and the
// tray icon with its menu: a view of the AppController, which its front end owns and
// attaches before start() and destroys before the window. Lives on the
// user-interface thread; post() and the LogSink callbacks are the only members other threads
// call, and neither ever waits for this thread.
class MainWindow : public QDialog, public AppView {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The controller whose view this window is; it must outlive every event the window
    // handles.
    void attach(AppController& controller);
    // Start-up: title and tray icon, settings, TLS contexts, listener.
    void start();
    AppController& controller() { return *controller_; }

    // The exit paths. Each ends in shutdown, which ends the window (ended()) once the
    // listener and every worker have stopped.
    void exitFromWindow();  // the Exit button and the close box: hides the window first
    void exitFromTray();    // the tray menu's Exit: the window stays as it is
    // SIGINT, SIGTERM: as the Exit button, once. Queued by name from the signal watcher.
    Q_INVOKABLE void exitOnSignal();

    void openGeneralSettings();
    void openServices();
    void openConnections();
    void showAbout();

    // Minimise and Escape: into the tray, or an ordinary minimise when there is no tray to
    // bring the window back from.
    void hideIntoTray();

    // The tray: its clicks and the menu's entries.
    QSystemTrayIcon& trayIcon() { return tray_; }
    QMenu& trayMenu() { return trayMenu_; }
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    // Whether a tray is there to hide into; by default the desktop says. Tests set it.
    void setTrayAvailable(std::optional<bool> available) { trayAvailable_ = available; }
    bool trayAvailable() const;

    CConnectionsDlg* connectionsWindow() const;

    // AppView
    void post(std::function<void()> task) override;
    void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) override;
    void titleChanged(const std::string& title, int connectionCount) override;
    void startStopLabelChanged(const std::string& label) override;
    void pauseReleased() override;
    void pausePressed() override;
    void showMessageBox(const std::string& text) override;
    void refreshConnections() override;
    void minimizeToTray() override;
    void removeTrayIcon() override;
    void closeWindow() override;
    // LogSink: any thread, with the log lock held.
    void logAppended(const std::string& viewLine) override;
    void viewTextChanged() override;

  signals:
    // Shutdown has completed: the program may end.
    void ended();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Escape.
    void reject() override;

  private:
    // Sets every text of the window and the tray menu in the current language.
    void retranslate();
    // The Start/Stop label as shown: the run-control labels pass through the translation.
    static QString shownLabel(const std::string& label);
    void trayIconAdd(const QString& tooltip, bool active);
    void trayIconRemove();
    bool trayIgnoresInput() const;
    void toggleWindow();
    // One queued call per posted task, run in posting order. Tasks pass through posted_
    // under a mutex rather than inside Qt's event, so that the hand-off between threads
    // is one that ThreadSanitizer can see.
    Q_INVOKABLE void runPostedTask();
    Q_INVOKABLE void refreshLogView();
    void openModal(QDialog* dialog);

    const QIcon appIcon_;
    const QIcon activeIcon_;
    QPushButton* generalButton_;
    QPushButton* servicesButton_;
    QPushButton* connectionsButton_;
    QPushButton* pauseButton_;
    QPushButton* clearButton_;
    QPushButton* startStopButton_;
    QPushButton* exitButton_;
    QAction* aboutAction_;
    QAction* trayAbout_;
    QAction* trayExit_;
    QPlainTextEdit* logView_;
    QMenu trayMenu_;
    QAction* trayStartStop_;
    QSystemTrayIcon tray_;
    bool trayAdded_ = false;
    std::optional<bool> trayAvailable_;
    QPointer<CConnectionsDlg> connectionsWindow_;
    Mutex postedMutex_;
    std::deque<std::function<void()>> posted_ GUARDED_BY(postedMutex_);
    std::atomic<bool> logRefreshPending_{false};
    bool ended_ = false;
    AppController* controller_ = nullptr;
};
