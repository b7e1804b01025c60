#include "config/settings.h"

#include <algorithm>
#include <string>

#include "config/ini_file.h"
#include "config/settings_location.h"

namespace {

std::string serviceSection(int n) {
    return "Service-" + std::to_string(n);
}

int nonNegative(const IniFile& ini, std::string_view section, std::string_view key,
                int defaultValue) {
    std::string text;
    if (!ini.getString(section, key, text)) return defaultValue;
    // An empty or non-numeric value is no value either (for these keys 0 means "no limit",
    // which a slip of the keyboard must not switch on).
    if (text.empty() || text[0] < '0' || text[0] > '9') return defaultValue;
    return parseLeadingInt(text);
}

}  // namespace

ServiceDefinition ServiceDefinition::makeNew() {
    ServiceDefinition s;
    s.label = "new";
    s.enabled = 1;
    return s;
}

bool ServiceDefinition::samePersistentFields(const ServiceDefinition& o) const {
    return label == o.label && type == o.type && inhost == o.inhost && inport == o.inport &&
           outhost == o.outhost && outport == o.outport && enabled == o.enabled &&
           sslin == o.sslin && sslout == o.sslout && ftpreject == o.ftpreject &&
           ftptype == o.ftptype && maxconn == o.maxconn;
}

void SettingsStore::load(Settings& settings, const std::string& iniPath) {
    IniFile ini;
    ini.load(iniPath);
    load(settings, ini);
}

void SettingsStore::load(Settings& settings, const IniFile& ini) {
    settings.certfile = ini.getString("main", "certfile", "./pellarin.pem");
    settings.logfile = ini.getString("main", "logfile", "");
    settings.autohide = ini.getInt("main", "autohide");
    settings.autominimize = ini.getInt("main", "autominimize");
    // Keys a file may lack: they keep their defaults there.
    settings.handshaketimeout =
        nonNegative(ini, "main", "handshaketimeout", Settings::kDefaultHandshakeTimeout);
    settings.idletimeout = nonNegative(ini, "main", "idletimeout", 0);
    settings.maxconnections = nonNegative(ini, "main", "maxconnections", 0);
    settings.language = ini.getString("main", "language", "ja");
    settings.controlsocket = ini.getString("main", "controlsocket", "");
    int count = std::min(ini.getInt("main", "count"), kMaxServices);
    for (int n = 0; n < count; ++n) {
        std::string section = serviceSection(n);
        ServiceDefinition s;
        s.inhost = ini.getString(section, "inhost", "");
        s.outhost = ini.getString(section, "outhost", "");
        s.label = ini.getString(section, "label", "error");
        s.inport = ini.getInt(section, "inport");
        s.outport = ini.getInt(section, "outport");
        s.type = ini.getInt(section, "type");
        s.ftptype = ini.getInt(section, "ftptype");
        s.enabled = ini.getInt(section, "enabled");
        s.ftpreject = ini.getInt(section, "ftpreject");
        s.sslin = ini.getInt(section, "sslin");
        s.sslout = ini.getInt(section, "sslout");
        s.maxconn = nonNegative(ini, section, "maxconn", 0);
        if (s.type == FtpProxy) {
            // An FTP proxy takes its server from the client's login, never from the file.
            s.outhost.clear();
            s.outport = 0;
        }
        settings.services.push_back(std::move(s));
    }
}

bool SettingsStore::save(const Settings& settings, const std::string& iniPath,
                         std::string* failure) {
    prepareSettingsFolder(iniPath);  // the user's own file starts with its folder
    IniFile ini;
    ini.load(iniPath);
    ini.setString("main", "certfile", settings.certfile);
    ini.setString("main", "logfile", settings.logfile);
    ini.setInt("main", "autohide", settings.autohide);
    ini.setInt("main", "autominimize", settings.autominimize);
    // A file without the key keeps the default without growing a line for it.
    std::string language;
    if (settings.language != "ja" || ini.getString("main", "language", language)) {
        ini.setString("main", "language", settings.language);
    }
    std::string controlsocket;
    if (!settings.controlsocket.empty() || ini.getString("main", "controlsocket", controlsocket)) {
        ini.setString("main", "controlsocket", settings.controlsocket);
    }
    // Remove every section of the older list first, so none of a longer list survives.
    int oldCount = std::min(ini.getInt("main", "count"), kMaxServices);
    for (int n = 0; n < oldCount; ++n) ini.deleteSection(serviceSection(n));
    int n = 0;
    for (const ServiceDefinition& s : settings.services) {
        std::string section = serviceSection(n++);
        ini.setString(section, "inhost", s.inhost);
        ini.setString(section, "outhost", s.outhost);
        ini.setString(section, "label", s.label);
        ini.setInt(section, "inport", s.inport);
        ini.setInt(section, "outport", s.outport);
        ini.setInt(section, "type", s.type);
        ini.setInt(section, "ftptype", s.ftptype);
        ini.setInt(section, "enabled", s.enabled);
        ini.setInt(section, "ftpreject", s.ftpreject);
        ini.setInt(section, "sslin", s.sslin);
        ini.setInt(section, "sslout", s.sslout);
        // Keys beyond the original set are written only when they hold something other than
        // their default, so files of users who never set them stay as they were.
        if (s.maxconn != 0) ini.setInt(section, "maxconn", s.maxconn);
    }
    ini.setInt("main", "count", n);
    return ini.save(iniPath, failure);
}
