// SIGHUP in headless mode: the settings file is read again and a changed service list is
// put in place the way the services dialog puts its list in place.
#include "app/settings_reload.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "app/app_controller.h"
#include "app/app_view.h"
#include "config/ini_file.h"
#include "config/settings_check.h"
#include "log/format.h"

namespace {

bool uniqueLabels(const std::vector<ServiceDefinition>& list) {
    std::set<std::string> seen;
    for (const ServiceDefinition& s : list) {
        if (!seen.insert(s.label).second) return false;
    }
    return true;
}

std::string shown(const std::string& text) {
    return text.empty() ? "(empty)" : text;
}

// "inport 9080 -> 9081, sslin 0 -> 1"; empty when the persistent fields agree.
std::string fieldChanges(const ServiceDefinition& a, const ServiceDefinition& b) {
    std::string out;
    auto add = [&out](const char* key, const std::string& from, const std::string& to) {
        if (from == to) return;
        if (!out.empty()) out += ", ";
        out += sformat("%s %s -> %s", key, from.c_str(), to.c_str());
    };
    auto number = [](int n) { return std::to_string(n); };
    add("label", a.label, b.label);
    add("type", number(a.type), number(b.type));
    add("inhost", shown(a.inhost), shown(b.inhost));
    add("inport", number(a.inport), number(b.inport));
    add("outhost", shown(a.outhost), shown(b.outhost));
    add("outport", number(a.outport), number(b.outport));
    add("enabled", number(a.enabled), number(b.enabled));
    add("sslin", number(a.sslin), number(b.sslin));
    add("sslout", number(a.sslout), number(b.sslout));
    add("ftpreject", number(a.ftpreject), number(b.ftpreject));
    add("ftptype", number(a.ftptype), number(b.ftptype));
    return out;
}

}  // namespace

std::vector<std::string> describeServiceChanges(const std::vector<ServiceDefinition>& before,
                                                const std::vector<ServiceDefinition>& after) {
    std::vector<std::string> lines;
    auto line = [&lines](const std::string& label, const std::string& what) {
        lines.push_back(sformat("Reload: [%s] %s", label.c_str(), what.c_str()));
    };
    if (!uniqueLabels(before) || !uniqueLabels(after)) {
        for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
            if (i >= after.size()) {
                line(before[i].label, "removed");
            } else if (i >= before.size()) {
                line(after[i].label, "added");
            } else if (std::string changes = fieldChanges(before[i], after[i]); !changes.empty()) {
                line(before[i].label, "changed: " + changes);
            }
        }
        return lines;
    }
    std::vector<std::string> kept;  // labels in both lists, in the old order
    for (const ServiceDefinition& old : before) {
        const auto found =
            std::find_if(after.begin(), after.end(),
                         [&](const ServiceDefinition& s) { return s.label == old.label; });
        if (found == after.end()) {
            line(old.label, "removed");
            continue;
        }
        kept.push_back(old.label);
        if (std::string changes = fieldChanges(old, *found); !changes.empty()) {
            line(old.label, "changed: " + changes);
        }
    }
    std::vector<std::string> keptInNewOrder;
    for (const ServiceDefinition& s : after) {
        const bool existed =
            std::any_of(before.begin(), before.end(),
                        [&](const ServiceDefinition& o) { return o.label == s.label; });
        if (existed) {
            keptInNewOrder.push_back(s.label);
        } else {
            line(s.label, "added");
        }
    }
    if (kept != keptInNewOrder) lines.push_back("Reload: the order of the services changed");
    return lines;
}

bool AppController::reloadSettings(const char* cause, std::string* problem) {
    if (closing != 0) {
        if (problem != nullptr) *problem = "Vornel is shutting down";
        return false;
    }
    if (pendingServices_) {
        reloadAgain_ = true;  // read the file once more when the list now pending is in place
        return true;
    }
    logMessage(sformat("Reloading the settings file %s (%s)", iniPath_.c_str(), cause));
    if (const std::string unreadable = settingsFileProblem(iniPath_, true); !unreadable.empty()) {
        logMessage(unreadable);
        logMessage("Reload: the settings in use stay as they are");
        if (problem != nullptr) *problem = unreadable;
        return false;
    }
    IniFile ini;
    ini.load(iniPath_);
    Settings fresh;
    SettingsStore::load(fresh, ini);
    for (const std::string& line : unreadEntries(ini, iniPath_)) logMessage(line);
    if (fresh.certfile != settings_.certfile) {
        logMessage("You have to restart this application to update the certificate information !");
    }
    if (fresh.logfile != settings_.logfile) {
        logMessage(sformat("Reload: log file %s -> %s", shown(settings_.logfile).c_str(),
                           shown(fresh.logfile).c_str()));
        log_.setLogfile(fresh.logfile);
    }
    if (fresh.controlsocket != settings_.controlsocket) {
        logMessage(sformat("Reload: controlsocket %s -> %s (takes effect at the next start)",
                           shown(settings_.controlsocket).c_str(),
                           shown(fresh.controlsocket).c_str()));
    }
    settings_.controlsocket = fresh.controlsocket;
    settings_.certfile = fresh.certfile;
    settings_.logfile = fresh.logfile;
    settings_.autohide = fresh.autohide;
    settings_.autominimize = fresh.autominimize;
    settings_.language = fresh.language;
    const std::vector<std::string> changes =
        describeServiceChanges(settings_.services, fresh.services);
    if (changes.empty()) {
        logMessage("Reload: the services are unchanged");
        return true;
    }
    for (const std::string& line : changes) logMessage(line);
    pendingServices_ = std::make_unique<std::vector<ServiceDefinition>>(std::move(fresh.services));
    finishReload();
    return true;
}

void AppController::finishReload() {
    if (!pendingServices_) return;
    if (closing != 0) {
        pendingServices_.reset();
        return;
    }
    // As the services dialog does: the listener stops at once and leaves its connections
    // running; the list is replaced only after its thread has ended.
    if (listener_) {
        listener_->stopFlag.store(2);
        if (listener_->isLive()) {
            view_.postAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                         [this] { finishReload(); });
            return;
        }
    }
    settings_.services = std::move(*pendingServices_);
    pendingServices_.reset();
    listener_.reset();
    startListener();
    if (reloadAgain_) {
        reloadAgain_ = false;
        reloadSettings();
    }
}
