#include "app/app_controller.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_view.h"
#include "app/control_commands.h"
#include "app/control_server.h"
#include "config/ini_file.h"
#include "config/settings_check.h"
#include "log/format.h"
#include "net/certificate_check.h"

AppController::AppController(AppView& view, std::string iniPath)
    : view_(view), iniPath_(std::move(iniPath)), log_(&view) {}

AppController::~AppController() {
    // Normally shutdown has already stopped the listener and freed the contexts. A
    // controller torn down without it (tests, a failed start) still must not leave a thread
    // running against freed state.
    tearingDown_.store(true);
    if (controlCommands_) controlCommands_->abandon();
    controlServer_.reset();  // joins its threads, which use this object
    if (listener_) {
        pauseGate_.release();
        listener_->stopFlag.store(1);
        listener_.reset();  // joins; the listener waits for its workers
    }
    // A listener that ended with stop value 2 (a services restart), or one after it that ended
    // at once (an empty list), left its workers running: as shutdown does, they are stopped
    // and reaped before the contexts, the log's window and this object go.
    while (!registry_.empty()) {
        registry_.reap(1, *this);
        if (!registry_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    log_.setSink(nullptr);
    freeSslContexts(contexts_);
}

std::string AppController::title() const {
    return sformat("%s - Connections : %d", kVersionText, connectionCount_);
}

void AppController::start() {
    connectionCount_ = 0;
    view_.titleChanged(title(), connectionCount_);
    if (!loadSettingsReporting()) {
        endWithFailure({});
        return;
    }
    contextsCertfile_ = settings_.certfile;
    initSsl(
        contexts_, settings_.certfile, [this](const std::string& line) { logMessage(line); },
        [this](const std::string& text) { view_.showMessageBox(text); });
    if (contexts_.serverContext == nullptr) {
        if (const std::string reason = certificateProblem(settings_.certfile); !reason.empty()) {
            // Services with a certificate file of their own do not use [main]'s.
            const bool used =
                std::any_of(settings_.services.begin(), settings_.services.end(),
                            [](const ServiceDefinition& s) {
                                return s.enabled != 0 && s.sslin != 0 && s.certfile.empty();
                            });
            logMessage(certificateProblemLine(settings_.certfile, reason) +
                       (used ? "" : " (no enabled service listens with SSL: nothing is affected)"));
        }
    }
    if (settings_.autominimize != 0) view_.post([this] { view_.minimizeToTray(); });
    const bool anyEnabled = std::any_of(settings_.services.begin(), settings_.services.end(),
                                        [](const ServiceDefinition& s) { return s.enabled != 0; });
    awaitingFirstBind_ = startupRules_.exitWhenNothingListens;
    openControlSocket();
    startListener();
    if (awaitingFirstBind_ && !anyEnabled) {
        awaitingFirstBind_ = false;
        // An empty list has its own line from the listener ("No services defined !").
        endWithFailure(settings_.services.empty()
                           ? std::string()
                           : "Not one service is enabled: there is nothing to listen on");
    }
}

bool AppController::loadSettingsReporting() {
    const std::string problem = settingsFileProblem(iniPath_, startupRules_.settingsFileRequired);
    IniFile ini;
    ini.load(iniPath_);
    SettingsStore::load(settings_, ini);
    log_.setLogfile(settings_.logfile);
    logMessage(sformat("%s, settings file %s", kVersionText, iniPath_.c_str()));
    if (!problem.empty()) {
        logMessage(problem);
        return !startupRules_.settingsFileRequired;
    }
    for (const std::string& line : unreadEntries(ini, iniPath_)) logMessage(line);
    return true;
}

void AppController::endWithFailure(const std::string& why) {
    if (closing != 0) return;
    if (!why.empty()) logMessage(why);
    exitCode_ = 1;
    view_.post([this] { shutdown(); });
}

void AppController::servicesBound(int listening) {
    view_.post([this, listening] {
        if (!awaitingFirstBind_) return;
        awaitingFirstBind_ = false;
        if (listening == 0) {
            endWithFailure("Not one enabled service could be listened on: Vornel ends");
        }
    });
}

void AppController::openControlSocket() {
    if (settings_.controlsocket.empty()) return;
    controlCommands_ = std::make_unique<ControlCommands>(*this, view_);
    controlServer_ = std::make_unique<ControlServer>(
        *controlCommands_, [this](const std::string& line) { logMessage(line); });
    if (!controlServer_->open(settings_.controlsocket)) {
        controlServer_.reset();
        controlCommands_.reset();
    }
}

void AppController::startListener() {
    std::vector<std::string> labels;
    for (const ServiceDefinition& s : settings_.services) labels.push_back(s.label);
    traffic_.setServiceLabels(std::move(labels));
    listener_ = std::make_unique<CListenThread>();
    listener_->owner = this;
    listener_->services = settings_.services;
    listener_->limits = {settings_.handshaketimeout, settings_.idletimeout,
                         settings_.maxconnections};
    listener_->tlsFiles = {contextsCertfile_, settings_.cafile};
    if (!listener_->start()) {
        listener_.reset();
        logMessage("Unable to start the listener thread");
    }
}

void AppController::startStop() {
    if (pauseGate_.isHeld()) {
        pauseGate_.release();
        view_.pauseReleased();
    }
    if (listenerState_ == ListenerState::Running) {
        if (listener_) listener_->stopFlag.store(1);
        return;
    }
    if (hasLiveListener()) return;
    listener_.reset();
    startListener();
}

void AppController::pauseToggle(bool pressed) {
    if (pressed) {
        pauseGate_.hold();
    } else {
        pauseGate_.release();
    }
}

void AppController::setPaused(bool paused) {
    pauseToggle(paused);
    if (paused) {
        view_.pausePressed();
    } else {
        view_.pauseReleased();
    }
}

AppController::RunState AppController::runState() const {
    if (pendingServices_) return RunState::Changing;
    if (listenerState_ == ListenerState::Running) {
        if (!hasLiveListener() || listener_->stopFlag.load() != 0) return RunState::Changing;
        return pauseGate_.isHeld() ? RunState::Paused : RunState::Running;
    }
    // "&Start", or the first label before any listener has set one.
    return hasLiveListener() ? RunState::Changing : RunState::Stopped;
}

void AppController::shutdown() {
    closing = 1;
    // The control socket goes first: its clients get no more answers from here on. Its
    // threads end within moments; they are joined at the end, below.
    if (controlCommands_) controlCommands_->abandon();
    if (controlServer_) controlServer_->requestStop();
    if (pauseGate_.isHeld()) {
        pauseGate_.release();
        view_.pauseReleased();
    }
    if (listener_) {
        if (listener_->isLive()) {
            listener_->stopFlag.store(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            view_.post([this] { shutdown(); });
            return;
        }
        listener_.reset();
    }
    // A listener that ended with stop value 2 (a services restart overtaken by this
    // shutdown) left its workers running: stop them too before the contexts go.
    if (!registry_.empty()) {
        registry_.reap(1, *this);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        view_.post([this] { shutdown(); });
        return;
    }
    if (controlServer_ && !controlServer_->ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        view_.post([this] { shutdown(); });
        return;
    }
    controlServer_.reset();
    controlCommands_.reset();
    settings_.services.clear();
    freeSslContexts(contexts_);
    view_.removeTrayIcon();
    view_.closeWindow();
}

bool AppController::applyServices(std::vector<ServiceDefinition>& workingList) {
    // A held listener still sees its stop request; the Pause button stays pressed and the
    // new listener starts held.
    if (listener_) {
        listener_->stopFlag.store(2);
        if (listener_->isLive()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
    }
    settings_.services = std::move(workingList);
    workingList.clear();
    saveSettings();
    listener_.reset();
    startListener();
    return true;
}

void AppController::applyGeneralSettings(int autohide, int autominimize,
                                         const std::string& certfile, const std::string& logfile) {
    settings_.autohide = autohide;
    settings_.autominimize = autominimize;
    if (certfile != settings_.certfile) {
        logMessage("You have to restart this application to update the certificate information !");
    }
    settings_.certfile = certfile;
    settings_.logfile = logfile;
    log_.setLogfile(logfile);
    saveSettings();
}

void AppController::saveSettings() {
    std::string failure;
    if (SettingsStore::save(settings_, iniPath_, &failure)) return;
    // Never silent: the settings in use stay as they are, the file keeps its old contents.
    const std::string text =
        sformat("Unable to save the settings to %s: %s", iniPath_.c_str(), failure.c_str());
    logMessage(text);
    // Shown once the dialog's close handling is over, not in the middle of it.
    view_.post([this, text] { view_.showMessageBox(text); });
}

void AppController::postSessionEvent(int code) {
    // A handler queued now would run after this object is gone.
    if (tearingDown_.load()) return;
    if (code == ConnectionOpened) {
        pendingOpened_.fetch_add(1);
    } else if (code == ConnectionClosed) {
        pendingClosed_.fetch_add(1);
    } else if (code == ConnectionsChanged) {
        pendingChanged_.store(true);
    } else {
        return;
    }
    // One queued handler takes every event posted until it runs, and handlers run at most
    // once per kSessionEventGap: under a high rate of connections the user-interface thread
    // wakes a few times a second instead of four times per connection, and shows the same
    // count and list in the end. A lone event is handled at once.
    if (sessionEventsQueued_.exchange(true)) return;
    const auto due = std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(lastSessionHandling_.load())) +
                     kSessionEventGap;
    if (due <= std::chrono::steady_clock::now()) {
        view_.post([this] { handleSessionEvents(); });
    } else {
        view_.postAt(due, [this] { handleSessionEvents(); });
    }
}

void AppController::handleSessionEvents() {
    lastSessionHandling_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Cleared before the counts are taken: an event counted after this point queues a new
    // handler, one counted before it is taken here.
    sessionEventsQueued_.store(false);
    const int opened = pendingOpened_.exchange(0);
    const int closed = pendingClosed_.exchange(0);
    const bool changed = pendingChanged_.exchange(false);
    if (opened == 0 && closed == 0 && !changed) return;
    if (opened != 0 || closed != 0) {
        connectionCount_ += opened - closed;
        view_.titleChanged(title(), connectionCount_);
    }
    if (connectionsWindowOpen) view_.refreshConnections();
}

std::string AppController::startStopLabel() const {
    switch (listenerState_) {
        case ListenerState::Running:
            return "&Stop";
        case ListenerState::Stopped:
            return "&Start";
        case ListenerState::NotReported:
            break;
    }
    return "停止";
}

void AppController::setListenerRunning(bool running) {
    auto applied = std::make_shared<std::promise<void>>();
    std::future<void> done = applied->get_future();
    const ListenerState state = running ? ListenerState::Running : ListenerState::Stopped;
    view_.post([this, state, applied] {
        listenerState_ = state;
        view_.startStopLabelChanged(startStopLabel());
        applied->set_value();
    });
    // A loop that is torn down drops the task, which breaks the promise and ends the wait.
    // A controller destroyed without shutdown runs no loop any more: do not wait for it.
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (tearingDown_.load()) return;
    }
}
