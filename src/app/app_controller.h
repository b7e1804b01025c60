#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/traffic_totals.h"
#include "config/settings.h"
#include "listen/listener.h"
#include "listen/pause_gate.h"
#include "listen/thread_owner.h"
#include "listen/worker_registry.h"
#include "log/activity_log.h"
#include "net/tls_context.h"

class AppView;
class ControlCommands;
class ControlServer;

// The program's state for its whole life: settings, TLS contexts, the listener, the worker
// registry, the activity log and the connection count; and the operations behind the
// window's controls (start/stop, pause, shutdown, settings). Lives on the user-interface
// thread; the listener and workers reach it as their ThreadOwner from any thread. Talks to
// its window only through AppView.
class AppController : public ThreadOwner {
  public:
    static constexpr const char* kVersionText = "Vornel v1.17";
    static constexpr const char* kVersionNumber = "1.17";

    // Headless conventions: a settings file named on the command line must be readable, and
    // a start-up that leaves not one enabled service listening ends the program. Either ends
    // it with exitCode() 1, after the log lines that say why. Set before start().
    struct StartupRules {
        bool settingsFileRequired = false;
        bool exitWhenNothingListens = false;
    };

    AppController(AppView& view, std::string iniPath);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Start-up after the window exists: title and tray, settings, TLS contexts, autominimize,
    // listener.
    void start();
    void setStartupRules(StartupRules rules) { startupRules_ = rules; }
    // 0, or 1 when a start-up rule ended the program.
    int exitCode() const { return exitCode_; }
    // SIGHUP: reads the settings file again, logs what changed and applies a changed service
    // list as the services dialog does (the listener restarts; open connections go on). The
    // file is not written. `cause` names what asked for it in the log. False, with the reason
    // in `problem`, when the file cannot be read: the settings in use stay. User-interface
    // thread.
    bool reloadSettings(const char* cause = "SIGHUP", std::string* problem = nullptr);

    // Run control (user-interface thread).
    void startStop();
    // The Pause button's new state: true holds the listener between passes.
    void pauseToggle(bool pressed);
    bool isPaused() const { return pauseGate_.isHeld(); }
    // Run control from outside the window (the control socket): presses or releases the
    // Pause button, which shows it.
    void setPaused(bool paused);
    // The run state as the buttons show it. Changing: a listener is starting, stopping or
    // being replaced. User-interface thread.
    enum class RunState { Running, Paused, Changing, Stopped };
    RunState runState() const;
    // Stops everything in order and ends the window. Never blocks for more than 20 ms: while
    // the listener winds down it re-posts itself.
    void shutdown();
    bool isClosing() const { return closing != 0; }

    // The services dialog's confirmed close: false while the old listener is still winding
    // down (the dialog retries shortly); true once the list is in place, saved, and a new
    // listener started (held if Pause is pressed).
    bool applyServices(std::vector<ServiceDefinition>& workingList);
    // The general settings dialog's OK.
    void applyGeneralSettings(int autohide, int autominimize, const std::string& certfile,
                              const std::string& logfile);

    void clearLog() { log_.clearLog(); }
    // The general settings dialog's language choice, saved with its other options.
    void setLanguage(const std::string& language) { settings_.language = language; }

    // Any thread.
    void logMessage(const std::string& message) override { log_.logMessage(message); }
    void postSessionEvent(int code) override;
    void setListenerRunning(bool running) override;
    WorkerRegistry& workerRegistry() override { return registry_; }
    const SslContexts& sslContexts() const override { return contexts_; }
    PauseGate& pauseGate() override { return pauseGate_; }
    void servicesBound(int listening) override;
    void sessionEnded(ConnectionRecord& record) override { traffic_.sessionEnded(record); }
    // Every service's traffic since start-up. Any thread.
    const TrafficTotals& trafficTotals() const { return traffic_; }
    // Time since the program started. Any thread.
    std::chrono::steady_clock::duration uptime() const {
        return std::chrono::steady_clock::now() - startedAt_;
    }

    // User-interface thread.
    const Settings& settings() const { return settings_; }
    const std::string& iniPath() const { return iniPath_; }
    // The Start/Stop label that shows what the listener last reported: "&Stop" while a
    // listener serves, "&Start" once it has ended, and the window's own label until the
    // first listener reports.
    std::string startStopLabel() const;
    int connectionCount() const { return connectionCount_; }
    std::string title() const;
    ActivityLog& activityLog() { return log_; }
    bool hasLiveListener() const { return listener_ && listener_->isLive(); }
    // The port service `index` listens on (its inport may be 0: then the system's choice);
    // -1 when it does not listen.
    int listeningPort(size_t index) const { return listener_ ? listener_->boundPort(index) : -1; }
    // Set while the connections window is open, so events refresh it.
    bool connectionsWindowOpen = false;
    // Forced disconnect from the connections window (and the control socket: any thread).
    bool requestStop(uint64_t workerSerial) { return registry_.requestStop(workerSerial); }

  private:
    void startListener();
    // Opens the control socket when `controlsocket` is set.
    void openControlSocket();
    // Saves the settings; a failure is logged with the file and the reason, and shown in a
    // message box.
    void saveSettings();
    // Start-up's report on the settings file and certificate: the extra lines after the
    // specified ones. Returns false when the settings file must be readable and is not.
    bool loadSettingsReporting();
    // Ends the program with exit code 1 (headless start-up rules).
    void endWithFailure(const std::string& why);
    // Puts a reloaded service list in place once the listener has stopped.
    void finishReload();
    // The SessionEvent handler: applies every event posted since it was queued.
    void handleSessionEvents();

    AppView& view_;
    const std::string iniPath_;
    const std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
    Settings settings_;
    SslContexts contexts_;
    // The certificate file the shared server context was made from: a changed [main] certfile
    // takes effect at the next start, for services' own contexts too.
    std::string contextsCertfile_;
    ActivityLog log_;
    WorkerRegistry registry_;
    PauseGate pauseGate_;
    std::unique_ptr<CListenThread> listener_;
    enum class ListenerState { NotReported, Running, Stopped };
    ListenerState listenerState_ = ListenerState::NotReported;
    TrafficTotals traffic_;
    // The control socket's commands and server; the server's threads use the commands, so
    // the server goes first.
    std::unique_ptr<ControlCommands> controlCommands_;
    std::unique_ptr<ControlServer> controlServer_;
    int connectionCount_ = 0;
    int closing = 0;
    StartupRules startupRules_;
    int exitCode_ = 0;
    bool awaitingFirstBind_ = false;
    // A reloaded service list waiting for the old listener to end, and whether another
    // SIGHUP came meanwhile.
    std::unique_ptr<std::vector<ServiceDefinition>> pendingServices_;
    bool reloadAgain_ = false;
    std::atomic<bool> tearingDown_{false};
    // SessionEvents posted but not yet handled.
    std::atomic<int> pendingOpened_{0};
    std::atomic<int> pendingClosed_{0};
    std::atomic<bool> pendingChanged_{false};
    std::atomic<bool> sessionEventsQueued_{false};
    // When the handler last ran (steady clock ticks); handlers run at most once per gap.
    std::atomic<int64_t> lastSessionHandling_{0};
    static constexpr std::chrono::milliseconds kSessionEventGap{50};
};
