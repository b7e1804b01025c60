#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// Service types as stored in the INI file. Any value other than FtpProxy runs as a tunnel.
enum ServiceType : int { SslTunnel = 0, FtpProxy = 1 };
// How the FTP proxy reaches its server. Any value other than Ftps behaves as AuthTls.
enum FtpServerType : int { AuthTls = 0, Ftps = 1 };

inline constexpr const char* kServiceTypeTexts[] = {"SSL Tunnel", "FTP Proxy"};
inline constexpr const char* kFtpServerTypeTexts[] = {"AUTH TLS", "FTPS"};

// One configured service. The persistent fields are named after their INI keys; the
// run-time fields are written only by the listener thread and never saved.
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

    // Run-time fields (listener thread only).
    int listenSocket = -1;
    sockaddr_in listenAddress{};
    std::string localName;
    std::string localAddressText;
    std::string lastClientAddressText;
    int lastClientPort = 0;

    // A record as the services dialog creates it.
    static ServiceDefinition makeNew();
    // Equality of the persistent fields.
    bool samePersistentFields(const ServiceDefinition& other) const;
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
    // Path of the control socket (`vornel --ctl`); empty: none. Read at start-up.
    std::string controlsocket;
    std::vector<ServiceDefinition> services;
};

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
