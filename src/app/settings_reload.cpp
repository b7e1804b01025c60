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

// "inport 9080 -> 9081, sslin 0 -> 1"; empty when the two agree.
std::string fieldChanges(const ServiceDefinition& a, const ServiceDefinition& b) {
    std::string out;
    // Label first, as the dialog shows it.
    std::vector<const ServiceKey*> keys;
    for (const ServiceKey& key : serviceKeys()) {
        if (std::string_view(key.name) == "label")
            keys.insert(keys.begin(), &key);
        else
            keys.push_back(&key);
    }
    for (const ServiceKey* key : keys) {
        const std::string from = key->valueText(a), to = key->valueText(b);
        if (from == to) continue;
        if (!out.empty()) out += ", ";
        const bool text = key->kind == ServiceKey::Text;
        out += sformat("%s %s -> %s", key->name, (text ? shown(from) : from).c_str(),
                       (text ? shown(to) : to).c_str());
    }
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
    // The limits reach connections through the listener: a change restarts it, as a changed
    // service list does.
    bool limitsChanged = false;
    for (const MainKey& key : mainKeys()) {
        // The CA file for verifying servers reaches services through the listener too.
        if (key.kind != MainKey::Limit && std::string_view(key.name) != "cafile") continue;
        const std::string from = key.valueText(settings_), to = key.valueText(fresh);
        if (from == to) continue;
        logMessage(sformat("Reload: %s %s -> %s", key.name,
                           (key.kind == MainKey::Text ? shown(from) : from).c_str(),
                           (key.kind == MainKey::Text ? shown(to) : to).c_str()));
        limitsChanged = true;
    }
    // The general settings take effect as they do from the dialog: the certificate at the
    // next start, the log file with the next line, the limits with the new listener.
    std::vector<ServiceDefinition> freshServices = std::move(fresh.services);
    fresh.services = std::move(settings_.services);
    settings_ = std::move(fresh);
    const std::vector<std::string> changes =
        describeServiceChanges(settings_.services, freshServices);
    if (changes.empty()) logMessage("Reload: the services are unchanged");
    if (changes.empty() && !limitsChanged) return true;
    for (const std::string& line : changes) logMessage(line);
    pendingServices_ = std::make_unique<std::vector<ServiceDefinition>>(std::move(freshServices));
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
