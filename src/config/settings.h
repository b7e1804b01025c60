#pragma once

#include <span>
#include <string>
#include <vector>

// Service types as stored in the INI file. Any value other than FtpProxy runs as a tunnel.
enum ServiceType : int { SslTunnel = 0, FtpProxy = 1 };
// How the FTP proxy reaches its server. Any value other than Ftps behaves as AuthTls.
enum FtpServerType : int { AuthTls = 0, Ftps = 1 };

inline constexpr const char* kServiceTypeTexts[] = {"SSL Tunnel", "FTP Proxy"};
inline constexpr const char* kFtpServerTypeTexts[] = {"AUTH TLS", "FTPS"};

// One configured service, as the settings file holds it: every field is named after its INI
// key (see serviceKeys()). A value: copied into the listener and into each connection, so
// the list can be replaced while they run.
struct ServiceDefinition {
    std::string label;
    int type = 0;
    std::string inhost;
    int inport = 0;
    std::string outhost;
    int outport = 0;
    int enabled = 0;
    int sslin = 0;
    int sslout = 0;
    int ftpreject = 0;
    int ftptype = 0;
    // Open connections this service takes at most; 0: no limit of its own.
    int maxconn = 0;
    // FTP proxy: 1 asks the server for protected data ("PROT P") and relays the data
    // connections through Vornel; 0 asks for clear data, which goes directly.
    int ftpdata = 0;
    // TLS towards clients: a certificate file of its own instead of [main]'s, and the CA
    // certificates (a PEM file or folder) that clients' certificates must come from; empty:
    // [main]'s certificate, and no client certificate asked for.
    std::string certfile;
    std::string clientca;
    // TLS towards servers (sslout, or the FTP proxy's server): 1 checks the server's
    // certificate against `cafile` (a PEM file or folder; empty: [main]'s, else the system's
    // trust store) and against `verifyname` (empty: the host connected to).
    int verify = 0;
    std::string cafile;
    std::string verifyname;
    // FTP proxy: the destinations its clients may name ("host:port" items, see FtpAllowList);
    // empty: any.
    std::string ftpallow;

    // A record as the services dialog creates it.
    static ServiceDefinition makeNew();
    bool operator==(const ServiceDefinition& other) const = default;
};

// The whole persistent configuration. Owned by the AppController for the life of the
// process; read and written on the user-interface thread. The listener reads `services`
// without a lock while it runs; the list is replaced only while no listener runs.
struct Settings {
    static constexpr int kDefaultHandshakeTimeout = 30;

    std::string certfile = "./pellarin.pem";
    std::string logfile;
    int autohide = 0;
    int autominimize = 0;
    // Seconds a TLS handshake, or the whole login of the FTP proxy to its server, may take;
    // 0: no limit.
    int handshaketimeout = kDefaultHandshakeTimeout;
    // Seconds a tunnel may carry no byte either way before it is closed; 0: never.
    int idletimeout = 0;
    // Open connections of all services together; 0: as many as the descriptor limit allows.
    int maxconnections = 0;
    // The desktop's window language: "ja" (the default), "en", or "auto" for the system's.
    std::string language = "ja";
    // The CA certificates (a PEM file or folder) against which services with verify=1 and no
    // cafile of their own check servers; empty: the system's trust store.
    std::string cafile;
    // Path of the control socket (`vornel --ctl`); empty: none. Read at start-up.
    std::string controlsocket;
    std::vector<ServiceDefinition> services;
};

// One key of the settings file: its name, how its value is read, and the field of `Record`
// (Settings for [main], ServiceDefinition for Service-N) that holds it. Load and save walk
// the tables below, so a key is added in one place.
template <class Record>
struct SettingKey {
    enum Kind {
        Text,    // the text as it stands; the default when the key is missing
        Number,  // decimal as atoi reads it; the default when missing
        Limit,   // a count or seconds: the default when missing, empty or not a number
    };
    const char* name;
    Kind kind;
    std::string Record::*text;
    int Record::*number;
    const char* textDefault;
    int numberDefault;
    // Keys of the original set are written on every save. Later keys are written only when
    // they hold something other than their default or the file has them already, so files
    // of users who never set them stay as they were.
    bool alwaysWritten;

    bool isDefault(const Record& r) const {
        return kind == Text ? r.*text == textDefault : r.*number == numberDefault;
    }
    // The value as the file holds it.
    std::string valueText(const Record& r) const {
        return kind == Text ? r.*text : std::to_string(r.*number);
    }
};
using MainKey = SettingKey<Settings>;
using ServiceKey = SettingKey<ServiceDefinition>;

// The keys of [main] besides "count", and of each Service-N section, in the order a save
// writes them.
std::span<const MainKey> mainKeys();
std::span<const ServiceKey> serviceKeys();

class IniFile;

// Loads and saves Settings in an INI file ("main" and "Service-%d" sections).
// Neither operation reports errors: a bad file loads as defaults where keys are missing.
class SettingsStore {
  public:
    // Services beyond this many are not loaded: an absurd count must not exhaust memory.
    static constexpr int kMaxServices = 4096;

    static void load(Settings& settings, const std::string& iniPath);
    // The same from a file already read (or parsed from text).
    static void load(Settings& settings, const IniFile& ini);
    // Returns whether the file was written; callers may ignore it, as failed writes go
    // unnoticed by the user.
    static bool save(const Settings& settings, const std::string& iniPath,
                     std::string* failure = nullptr);
};
