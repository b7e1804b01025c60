/*
 * Implements the --check run. It loads the settings file through IniFile and SettingsStore, then
 * runs three checks on each enabled service: where it would listen, where it connects, and which
 * certificate and trust files it reads. Last, it checks [main]'s certificate. Every finding goes
 * through one Report, which writes a line and counts problems; notes are written but not counted,
 * so only problems decide the exit code. checkListenPlace keeps a growing list of listen places,
 * so each service is compared only with earlier services that passed.
 */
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
#include "net/service_tls.h"
#include "net/socket_ops.h"
#include "session/ftp_allow.h"

namespace {

// Writes each finding as one line on `out`. problem() counts the line; note() adds the "Note: "
// prefix without counting it, so problems() alone decides runCheck's result.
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
    // Points into settings.services, so that list must outlive the list of places built from it.
    const ServiceDefinition* service;
    SocketAddress address;
    // Copied from inport. A value of 0 means the system picks the port, and such a place never
    // clashes with another.
    int port;
};

bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

// Whether this machine owns `address`: a bind to it with a kernel-chosen port tells, and
// listens on nothing.
int bindError(const SocketAddress& address) {
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Port 0 lets the bind succeed even when the service's real port is already taken, so any
    // error left is about the address itself. The socket is closed at once and never listens.
    SocketAddress probe = address;
    probe.setPort(0);
    const int error = ::bind(fd, probe.get(), probe.length) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Whether two services on one port would take the same connections: the same address, or a
// wildcard of the other's family; "::" takes IPv4 connections as well.
bool overlap(const SocketAddress& a, const SocketAddress& b) {
    if ((a.family() == AF_INET6 && a.isWildcard()) || (b.family() == AF_INET6 && b.isWildcard()))
        return true;
    if (a.family() != b.family()) return false;
    return a.isWildcard() || b.isWildcard() || addressText(a) == addressText(b);
}

void checkListenPlace(const ServiceDefinition& s, Report& report,
                      std::vector<ListenPlace>& places) {
    const char* label = s.label.c_str();
    // The mask only fits the type; any inport outside 0 to 65535 returns just below, before port
    // is read.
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
        // An empty inhost becomes the IPv4 wildcard, which gets no bind test.
        place.address = SocketAddress::any(AF_INET);
    } else {
        std::string official;
        std::vector<SocketAddress> found;
        // Name lookup comes first, and only its first address is checked. A numeric address is
        // parsed only when the lookup fails.
        if (lookupHostAddresses(s.inhost, official, found)) {
            place.address = found.front();
        } else if (!parseNumericHost(s.inhost, place.address)) {
            report.problem(
                sformat("[%s] inhost %s is neither a host name that resolves nor an "
                        "IPv4 address",
                        label, s.inhost.c_str()));
            return;
        }
        // Only EADDRNOTAVAIL is reported. Any other bind failure, such as a permission error,
        // passes this check.
        if (bindError(place.address) == EADDRNOTAVAIL) {
            report.problem(sformat("[%s] inhost %s (%s) is not an address of this machine", label,
                                   s.inhost.c_str(), addressText(place.address).c_str()));
            return;
        }
    }
    for (const ListenPlace& other : places) {
        // A service that clashes returns before push_back. Later services are therefore compared
        // only with places that passed.
        if (place.port != 0 && other.port == place.port && overlap(other.address, place.address)) {
            report.problem(sformat("[%s] listens on the same port as [%s]: it could not bind",
                                   label, other.service->label.c_str()));
            return;
        }
    }
    places.push_back(place);
}

void checkDestination(const ServiceDefinition& s, Report& report) {
    const char* label = s.label.c_str();
    // Any other type is noted and then checked as a tunnel, since it is not FtpProxy.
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

// The files of a service's own TLS settings, and its FTP destination rules.
void checkTrust(const ServiceDefinition& s, const Settings& settings, Report& report) {
    const char* label = s.label.c_str();
    const bool ftp = s.type == FtpProxy;
    if (!ftp && s.sslin != 0) {
        // The certificate and client CA are checked only for a non-FTP service that accepts TLS,
        // and only when the service names its own file. [main]'s certificate is checked in
        // runCheck.
        if (!s.certfile.empty()) {
            if (const std::string reason = certificateProblem(s.certfile); !reason.empty()) {
                report.problem(sformat("[%s] %s (its clients would be refused)", label,
                                       certificateProblemLine(s.certfile, reason).c_str()));
            }
        }
        if (!s.clientca.empty()) {
            if (const std::string reason = trustFileProblem(s.clientca); !reason.empty()) {
                report.problem(sformat("[%s] Client CA file %s: %s (its clients would be refused)",
                                       label, s.clientca.c_str(), reason.c_str()));
            }
        }
    }
    if ((ftp || s.sslout != 0) && s.verify != 0) {
        // The service's own CA file wins; an empty one falls back to [main]'s. With both empty,
        // nothing is checked.
        const std::string& cafile = s.cafile.empty() ? settings.cafile : s.cafile;
        if (!cafile.empty()) {
            if (const std::string reason = trustFileProblem(cafile); !reason.empty()) {
                report.problem(
                    sformat("[%s] CA file %s: %s (no server certificate could be "
                            "verified)",
                            label, cafile.c_str(), reason.c_str()));
            }
        }
    }
    if (ftp) {
        // Each ftpallow item that the list cannot use is reported as a separate problem.
        const FtpAllowList allowed(s.ftpallow);
        for (const std::string& item : allowed.unusableItems()) {
            report.problem(
                sformat("[%s] ftpallow item \"%s\" is not a host, host:port or "
                        "[IPv6]:port",
                        label, item.c_str()));
        }
    }
}

}  // namespace

int runCheck(const std::string& iniPath, std::FILE* out) {
    Report report(out);
    report.print(sformat("%s, settings file %s", AppController::kVersionText, iniPath.c_str()));
    // A file that cannot be used counts as one problem and skips every other check, so the run
    // ends with "1 problem".
    if (const std::string problem = settingsFileProblem(iniPath, true); !problem.empty()) {
        report.problem(problem);
    } else {
        IniFile ini;
        ini.load(iniPath);
        Settings settings;
        SettingsStore::load(settings, ini);
        // Each entry the load left unread counts as a problem, because the check promises that
        // nothing would be ignored or misread.
        for (const std::string& line : unreadEntries(ini, iniPath)) report.problem(line);

        std::vector<ListenPlace> places;
        int enabled = 0;
        bool sslin = false;
        for (const ServiceDefinition& s : settings.services) {
            // Disabled services are not counted and not checked at all.
            if (s.enabled == 0) continue;
            ++enabled;
            // Services with a certificate file of their own do not need [main]'s.
            sslin = sslin || (s.sslin != 0 && s.certfile.empty());
            checkListenPlace(s, report, places);
            checkDestination(s, report);
            checkTrust(s, settings, report);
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
    // Reached on a file problem or on any counted problem. The suffix gives "1 problem" but "3
    // problems".
    report.print(sformat("Settings cannot run as they are: %d problem%s", report.problems(),
                         report.problems() == 1 ? "" : "s"));
    return 1;
}
