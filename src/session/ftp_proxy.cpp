#include "session/ftp_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "config/ini_file.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/endpoint.h"
#include "net/relay.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "session/ftp_allow.h"
#include "session/ftp_line_relay.h"
#include "session/ftp_login.h"

namespace {

using Clock = std::chrono::steady_clock;

// After QUIT the proxy lingers so the client can read the reply and close first.
constexpr std::chrono::seconds kQuitLinger{10};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only CR LF ends a client's line, but a server may end its commands at a bare LF or CR and
// run what follows as a command of its own; other control bytes have no place in a name or
// password either. Such an argument is refused and never forwarded.
bool hasControlByte(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

// Waits out the linger after QUIT; ends early on a stop request or when the client closes.
void lingerAfterQuit(PlainEndpoint& client, const StopFlag& stop) {
    const auto deadline = Clock::now() + kQuitLinger;
    char probe[512];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        WaitResult w = waitFor(client.sock, POLLIN, &stop, static_cast<int>(left.count()));
        if (w != WaitResult::Ready) return;
        ssize_t n = ::recv(client.sock, probe, sizeof probe, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

}  // namespace

UserArgument parseUserArgument(const std::string& argument) {
    UserArgument result;
    size_t start = 0;
    while (start < argument.size() && isSpace(argument[start])) ++start;
    std::string arg = argument.substr(start);
    if (hasControlByte(arg)) return result;
    size_t at = arg.rfind('@');
    if (at == std::string::npos || at == 0) return result;
    result.valid = true;
    result.userName = arg.substr(0, at);
    std::string host = arg.substr(at + 1);
    size_t separator = host.rfind(' ');
    if (separator == std::string::npos || separator == 0) {
        separator = host.rfind(':');
        if (separator == 0) separator = std::string::npos;
        // An IPv6 literal in brackets has colons of its own: a port's colon follows the "]".
        const size_t close = host.front() == '[' ? host.find(']') : std::string::npos;
        if (close != std::string::npos && separator != std::string::npos && separator < close)
            separator = std::string::npos;
    }
    if (separator != std::string::npos) {
        result.port = parseLeadingInt(std::string_view(host).substr(separator + 1));
        host.resize(separator);
    }
    result.host = std::move(host);
    return result;
}

void runFtpProxy(SessionHost& host, PlainEndpoint& client) {
    const StopFlag& stop = host.stopSignal();
    setNonBlocking(client.sock, true);
    client.writeText("220 Vornel FTP proxy server by Zad...\r\n");
    FtpServerSteps steps(host, client);
    // The client's time-out (ConnectionRecord::ftpClientIdleTimeout): waiting on the socket
    // with this deadline keeps the rule of the polls without waking 200 times a second.
    const std::chrono::milliseconds idleTimeout = host.record().ftpClientIdleTimeout;
    auto idleDeadline = Clock::now() + idleTimeout;
    std::string line;
    for (;;) {
        if (stop.load() != 0 || Clock::now() >= idleDeadline) {
            client.writeText("530 Timeout !\r\n");
            closeLink(steps.link);
            return;
        }
        int r = client.readLine(line);
        if (r == PlainEndpoint::Partial) continue;
        if (r == PlainEndpoint::NoData) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(idleDeadline - Clock::now());
            int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            // A client that has closed its connection will send nothing more: the session
            // ends now rather than at the time-out, and no reply is written to the closed
            // connection.
            if (client.readAgain == 0) {
                closeLink(steps.link);
                return;
            }
            waitFor(client.sock, POLLIN, &stop, wait);
            continue;
        }
        if (r == PlainEndpoint::Failed) {
            client.writeText(client.lineTooLong ? "530 Line too long !\r\n"
                                                : "530 Fatal error while getting line !\r\n");
            closeLink(steps.link);
            return;
        }
        idleDeadline = Clock::now() + idleTimeout;
        const std::string command = line.substr(0, 4);
        if (command == "QUIT") {
            client.writeText("221 Goodbye!\r\n");
            lingerAfterQuit(client, stop);
            closeLink(steps.link);
            return;
        }
        if (command == "USER") {
            if (steps.link) {
                client.writeText("530 Proxy is already connected to ftpd...\r\n");
                continue;
            }
            UserArgument arg = parseUserArgument(line.substr(4));
            if (!arg.valid) {
                client.writeText("530 Format is USER name@host:port\r\n");
                continue;
            }
            if (!FtpAllowList(host.record().ftpallow).allows(arg.host, arg.port)) {
                // Refused before anything is looked up or connected.
                host.logMessage(sformat(
                    "[%s] FTP destination %s refused: ftpallow does not "
                    "list it",
                    host.record().serviceName.c_str(), hostPortText(arg.host, arg.port).c_str()));
                client.writeText("530 Destination not allowed...\r\n");
                continue;
            }
            host.record().setRemote(arg.host, arg.port);
            steps.openServerLink(arg.userName);
            idleDeadline = Clock::now() + idleTimeout;
            continue;
        }
        if (command == "PASS" && steps.link) {
            const std::string password = line.size() > 5 ? line.substr(5) : std::string();
            if (hasControlByte(password)) {
                // Answered as a password the server rejected: the link goes, and the client
                // starts again with USER, as FTP clients do after a 530 to PASS.
                client.writeText("530 PASS command rejected...\r\n");
                closeLink(steps.link);
                idleDeadline = Clock::now() + idleTimeout;
                continue;
            }
            std::string pass = "PASS " + password;
            if (!steps.completeLogin(pass)) {
                idleDeadline = Clock::now() + idleTimeout;
                continue;
            }
            // Text the client sent behind PASS, and what the server sent behind its last reply,
            // wait in the line readers: the relay passes them on first.
            PlainEndpoint& server = *steps.link->endpoint;
            if (host.record().ftpdata != 0 && steps.serverIsSsl != 0) {
                relayControlLines(host, client, server);
            } else {
                relay(client, server, host, RelayLimits{}, client.carryText, server.carryText);
            }
            closeLink(steps.link);
            return;
        }
        client.writeText("530 Not logged in.\r\n");
    }
}
