#include "app/check_command.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/app_controller.h"
#include "config/ini_file.h"
#include "config/settings.h"
#include "config/settings_check.h"
#include "log/format.h"
#include "net/certificate_check.h"
#include "net/socket_ops.h"

namespace {

class Report {
  public:
    explicit Report(std::FILE* out) : out_(out) {}
    void problem(const std::string& line) {
        ++problems_;
        print(line);
    }
    void note(const std::string& line) { print("Note: " + line); }
    void print(const std::string& line) { std::fprintf(out_, "%s\n", line.c_str()); }
    int problems() const { return problems_; }

  private:
    std::FILE* out_;
    int problems_ = 0;
};

// Where an enabled service would listen, worked out as the listener does it.
struct ListenPlace {
    const ServiceDefinition* service;
    in_addr address;
    int port;
};

bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

// Whether this machine owns `address`: a bind to it with a kernel-chosen port tells, and
// listens on nothing.
int bindError(in_addr address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr = address;
    const int error =
        ::bind(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

void checkListenPlace(const ServiceDefinition& s, Report& report,
                      std::vector<ListenPlace>& places) {
    const char* label = s.label.c_str();
    ListenPlace place{&s, {}, s.inport & 0xFFFF};
    if (s.inport < 0 || s.inport > 65535) {
        report.problem(
            sformat("[%s] inport %d is not a port number (1 to 65535)", label, s.inport));
        return;
    }
    if (s.inport == 0) {
        report.note(sformat("[%s] inport is 0: the system picks a free port at each start", label));
    } else if (s.inport < 1024 && ::geteuid() != 0) {
        report.note(
            sformat("[%s] port %d needs root or the CAP_NET_BIND_SERVICE capability "
                    "(the system unit grants it)",
                    label, s.inport));
    }
    if (s.inhost.empty()) {
        place.address.s_addr = htonl(INADDR_ANY);
    } else {
        std::string official;
        if (!lookupHostName(s.inhost, official, place.address) &&
            !parseDottedAddress(s.inhost, place.address)) {
            report.problem(
                sformat("[%s] inhost %s is neither a host name that resolves nor an "
                        "IPv4 address",
                        label, s.inhost.c_str()));
            return;
        }
        if (bindError(place.address) == EADDRNOTAVAIL) {
            report.problem(sformat("[%s] inhost %s (%s) is not an address of this machine", label,
                                   s.inhost.c_str(), dottedAddress(place.address).c_str()));
            return;
        }
    }
    for (const ListenPlace& other : places) {
        const bool sameAddress = other.address.s_addr == place.address.s_addr ||
                                 other.address.s_addr == htonl(INADDR_ANY) ||
                                 place.address.s_addr == htonl(INADDR_ANY);
        if (place.port != 0 && other.port == place.port && sameAddress) {
            report.problem(sformat("[%s] listens on the same port as [%s]: it could not bind",
                                   label, other.service->label.c_str()));
            return;
        }
    }
    places.push_back(place);
}

void checkDestination(const ServiceDefinition& s, Report& report) {
    const char* label = s.label.c_str();
    if (s.type != SslTunnel && s.type != FtpProxy) {
        report.note(sformat("[%s] type %d runs as an SSL tunnel (0 SSL tunnel, 1 FTP proxy)", label,
                            s.type));
    }
    if (s.type == FtpProxy) return;  // the client names the server
    if (s.outhost.empty()) {
        report.problem(
            sformat("[%s] outhost is empty: a tunnel needs the host to connect to", label));
    }
    if (!validPort(s.outport)) {
        report.problem(
            sformat("[%s] outport %d is not a port number (1 to 65535)", label, s.outport));
    }
}

}  // namespace

int runCheck(const std::string& iniPath, std::FILE* out) {
    Report report(out);
    report.print(sformat("%s, settings file %s", AppController::kVersionText, iniPath.c_str()));
    if (const std::string problem = settingsFileProblem(iniPath, true); !problem.empty()) {
        report.problem(problem);
    } else {
        IniFile ini;
        ini.load(iniPath);
        Settings settings;
        SettingsStore::load(settings, ini);
        for (const std::string& line : unreadEntries(ini, iniPath)) report.problem(line);

        std::vector<ListenPlace> places;
        int enabled = 0;
        bool sslin = false;
        for (const ServiceDefinition& s : settings.services) {
            if (s.enabled == 0) continue;
            ++enabled;
            sslin = sslin || s.sslin != 0;
            checkListenPlace(s, report, places);
            checkDestination(s, report);
        }
        if (settings.services.empty()) {
            report.problem("No services are defined: there is nothing to listen on");
        } else if (enabled == 0) {
            report.problem("Not one service is enabled: there is nothing to listen on");
        }
        if (const std::string reason = certificateProblem(settings.certfile); !reason.empty()) {
            const std::string line = certificateProblemLine(settings.certfile, reason);
            if (sslin) {
                report.problem(line + " (services with sslin=1 would refuse their clients)");
            } else {
                report.note(line + " (no enabled service listens with SSL)");
            }
        }
        if (report.problems() == 0) {
            report.print(sformat("Settings can run: %d of %zu services enabled", enabled,
                                 settings.services.size()));
            return 0;
        }
    }
    report.print(sformat("Settings cannot run as they are: %d problem%s", report.problems(),
                         report.problems() == 1 ? "" : "s"));
    return 1;
}
