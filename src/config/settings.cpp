/*
 * Maps Settings and each ServiceDefinition to and from the INI file through two key tables, whose
 * entries give a key's name, how its value is parsed, its default, the record field it fills and
 * whether every save writes it. Load reads [main] through the main table, then Service-0 up to
 * [main] count (capped at kMaxServices) through the service table. Save first loads the existing
 * file so lines it does not own survive, rewrites [main], deletes the old Service-N sections,
 * writes the current list from 0 and sets count last.
 */
#include "config/settings.h"

#include <algorithm>
#include <string>

#include "config/ini_file.h"
#include "config/settings_location.h"

namespace {

std::string serviceSection(int n) {
    // Numbers are plain decimal with no padding (Service-0, Service-1, ...); lookups ignore case,
    // so a hand-written [service-0] matches too.
    return "Service-" + std::to_string(n);
}

// `always` defaults to true, so only keys passed false can be skipped by write while they hold
// their default.
template <class Record>
constexpr SettingKey<Record> text(const char* name, std::string Record::*field,
                                  const char* defaultValue = "", bool always = true) {
    return {name, SettingKey<Record>::Text, field, nullptr, defaultValue, 0, always};
}
template <class Record>
constexpr SettingKey<Record> number(const char* name, int Record::*field) {
    return {name, SettingKey<Record>::Number, nullptr, field, "", 0, true};
}
// A 0/1 flag added after the original set: written only when set or already in the file.
template <class Record>
constexpr SettingKey<Record> flag(const char* name, int Record::*field) {
    return {name, SettingKey<Record>::Number, nullptr, field, "", 0, false};
}
template <class Record>
constexpr SettingKey<Record> limit(const char* name, int Record::*field, int defaultValue = 0) {
    // Limit keys are never always written: handshaketimeout at 30 reaches the file only if it
    // differs or the file already has the key.
    return {name, SettingKey<Record>::Limit, nullptr, field, "", defaultValue, false};
}

// clang-format off
const MainKey kMainKeys[] = {
    text("certfile", &Settings::certfile, "./pellarin.pem"),
    text("logfile", &Settings::logfile),
    number("autohide", &Settings::autohide),
    number("autominimize", &Settings::autominimize),
    limit("handshaketimeout", &Settings::handshaketimeout, Settings::kDefaultHandshakeTimeout),
    limit("idletimeout", &Settings::idletimeout),
    limit("maxconnections", &Settings::maxconnections),
    text("language", &Settings::language, "ja", false),
    text("controlsocket", &Settings::controlsocket, "", false),
    text("cafile", &Settings::cafile, "", false),
};
const ServiceKey kServiceKeys[] = {
    text("inhost", &ServiceDefinition::inhost),
    text("outhost", &ServiceDefinition::outhost),
    text("label", &ServiceDefinition::label, "error"),
    number("inport", &ServiceDefinition::inport),
    number("outport", &ServiceDefinition::outport),
    number("type", &ServiceDefinition::type),
    number("ftptype", &ServiceDefinition::ftptype),
    number("enabled", &ServiceDefinition::enabled),
    number("ftpreject", &ServiceDefinition::ftpreject),
    number("sslin", &ServiceDefinition::sslin),
    number("sslout", &ServiceDefinition::sslout),
    limit("maxconn", &ServiceDefinition::maxconn),
    flag("ftpdata", &ServiceDefinition::ftpdata),
    text("certfile", &ServiceDefinition::certfile, "", false),
    text("clientca", &ServiceDefinition::clientca, "", false),
    flag("verify", &ServiceDefinition::verify),
    text("cafile", &ServiceDefinition::cafile, "", false),
    text("verifyname", &ServiceDefinition::verifyname, "", false),
    text("ftpallow", &ServiceDefinition::ftpallow, "", false),
};
// clang-format on

template <class Record>
void read(const IniFile& ini, std::string_view section, std::span<const SettingKey<Record>> keys,
          Record& record) {
    // Every key of the table is assigned, so a field the file lacks is reset to its default rather
    // than keeping what the record held.
    for (const SettingKey<Record>& key : keys) {
        std::string value;
        const bool present = ini.getString(section, key.name, value);
        switch (key.kind) {
            case SettingKey<Record>::Text:
                record.*key.text = present ? value : key.textDefault;
                break;
            case SettingKey<Record>::Number:
                // Any present value goes through parseLeadingInt: "" and "abc" give 0, "12x" gives
                // 12.
                record.*key.number = present ? parseLeadingInt(value) : key.numberDefault;
                break;
            // Values arrive with blanks stripped, so "-5" starts with '-' and falls back to the
            // default, "7s" reads as 7, and "" gives the default.
            case SettingKey<Record>::Limit:
                // An empty or non-numeric value is no value either: for these keys 0 means
                // "no limit", which a slip of the keyboard must not switch on.
                record.*key.number = present && !value.empty() && value[0] >= '0' && value[0] <= '9'
                                         ? parseLeadingInt(value)
                                         : key.numberDefault;
                break;
        }
    }
}

template <class Record>
void write(IniFile& ini, std::string_view section, std::span<const SettingKey<Record>> keys,
           const Record& record) {
    for (const SettingKey<Record>& key : keys) {
        std::string present;
        // A key is skipped only when it is optional, at its default and absent from the file; once
        // written, an optional key stays written on later saves even after returning to its
        // default.
        if (!key.alwaysWritten && key.isDefault(record) &&
            !ini.getString(section, key.name, present)) {
            continue;
        }
        ini.setString(section, key.name, key.valueText(record));
    }
}

}  // namespace

// settings_check also walks these spans to tell read keys from unknown ones.
std::span<const MainKey> mainKeys() {
    return kMainKeys;
}

std::span<const ServiceKey> serviceKeys() {
    return kServiceKeys;
}

ServiceDefinition ServiceDefinition::makeNew() {
    // Every other field keeps its member default, e.g. type 0 (SslTunnel).
    ServiceDefinition s;
    s.label = "new";
    s.enabled = 1;
    return s;
}

void SettingsStore::load(Settings& settings, const std::string& iniPath) {
    IniFile ini;
    // The result is ignored: a missing file leaves an empty document, so every field takes its
    // table default.
    ini.load(iniPath);
    load(settings, ini);
}

// Services are appended to settings.services, which is not cleared first.
void SettingsStore::load(Settings& settings, const IniFile& ini) {
    read(ini, "main", mainKeys(), settings);
    // A missing or negative count gives no services; count=10000 loads only Service-0 to
    // Service-4095.
    int count = std::min(ini.getInt("main", "count"), kMaxServices);
    for (int n = 0; n < count; ++n) {
        ServiceDefinition s;
        read(ini, serviceSection(n), serviceKeys(), s);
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
    // Its result is ignored; a folder that could not be made shows up as ini.save's failure.
    prepareSettingsFolder(iniPath);  // the user's own file starts with its folder
    IniFile ini;
    // Loaded rather than started empty, so comments, unknown keys and other sections stay in the
    // saved file.
    ini.load(iniPath);
    write(ini, "main", mainKeys(), settings);
    // Remove every section of the older list first, so none of a longer list survives.
    int oldCount = std::min(ini.getInt("main", "count"), kMaxServices);
    for (int n = 0; n < oldCount; ++n) ini.deleteSection(serviceSection(n));
    // Services are renumbered from 0 in list order, so count always equals the number of sections
    // written.
    int n = 0;
    for (const ServiceDefinition& s : settings.services)
        write(ini, serviceSection(n++), serviceKeys(), s);
    ini.setInt("main", "count", n);
    return ini.save(iniPath, failure);
}
