/*
 * Logs in to the FTP server on the client's behalf, in two steps. openServerLink resolves the host
 * and connects, brings the control connection to TLS (implicitly for Ftps, otherwise by AUTH TLS),
 * sends USER and tells the client a password is needed; completeLogin then sends the client's PASS
 * command and, over TLS, PBSZ 0 and PROT. Each step gets its own deadline from beginStep, and
 * waits end early if the client's socket hangs up. Every failure goes through fail, which logs a
 * timeout or hang-up, writes a 530 reply to the client, closes the link and returns false.
 */
#include "session/ftp_login.h"

#include "config/settings.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "net/tls_start.h"

void FtpServerSteps::beginStep() {
    cut_ = Cut::None;
    const int seconds = host.record().handshakeTimeout;
    // A handshakeTimeout of 0 or less means no deadline: 30 gives now plus 30 s, 0 gives
    // time_point::max.
    deadline_ = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                            : std::chrono::steady_clock::time_point::max();
    // At the first step no link exists yet; openServerLink copies the deadline into the link once
    // it makes one.
    if (link) {
        link->deadline = deadline_;
        link->hangupFd = client.sock;
    }
}

WaitLimits FtpServerSteps::waitLimits() const {
    WaitLimits limits;
    limits.stop = &host.stopSignal();
    limits.deadline = deadline_;
    limits.hangupFd = client.sock;
    return limits;
}

bool FtpServerSteps::fail(const char* reply) {
    // A cut already set by upgradeToTls or by the connect check wins; otherwise the link's last
    // failure decides, and any other failure logs nothing here.
    if (link && cut_ == Cut::None) {
        if (link->lastFailure == FtpControlLink::Failure::TimedOut) cut_ = Cut::TimedOut;
        if (link->lastFailure == FtpControlLink::Failure::HungUp) cut_ = Cut::HungUp;
    }
    const ConnectionRecord& rec = host.record();
    if (cut_ == Cut::TimedOut) {
        host.logMessage(sformat("[%s] FTP login to %s (%s), port %d timed out after %d s",
                                rec.serviceName.c_str(), rec.remoteHost.c_str(),
                                rec.remoteAddressText.c_str(), rec.remotePort,
                                rec.handshakeTimeout));
    } else if (cut_ == Cut::HungUp) {
        host.logMessage(
            sformat("[%s] The client hung up during the FTP login to %s (%s), "
                    "port %d",
                    rec.serviceName.c_str(), rec.remoteHost.c_str(), rec.remoteAddressText.c_str(),
                    rec.remotePort));
    }
    // The reply is written even when nothing was logged, and the link is closed every time, so
    // completeLogin cannot follow a failed step.
    client.writeText(reply);
    closeLink(link);
    return false;
}

bool FtpServerSteps::failWithTranscript(const char* reply) {
    // Needs a link: the server's replies so far reach the client under code 530, ahead of the
    // final line.
    forwardTranscript(client, link->transcript, 530);
    return fail(reply);
}

bool FtpServerSteps::upgradeToTls() {
    std::unique_ptr<PlainEndpoint>& endpoint = link->endpoint;
    switch (startTls(host, endpoint, TlsRole::ConnectToServer, waitLimits())) {
        case HandshakeResult::Done:
            return true;
        case HandshakeResult::TimedOut:
            cut_ = Cut::TimedOut;
            return false;
        case HandshakeResult::HungUp:
            cut_ = Cut::HungUp;
            return false;
        // Failed and Stopped leave cut_ as None, so fail logs nothing for them.
        case HandshakeResult::Failed:
        case HandshakeResult::Stopped:
            break;
    }
    return false;
}

bool FtpServerSteps::openServerLink(const std::string& userName) {
    ConnectionRecord& rec = host.record();
    const char* name = rec.serviceName.c_str();
    const std::string hostText = rec.remoteHost;
    rec.sniHost = hostText;
    if (resolveRemote(rec) != 0) {
        host.logMessage(sformat("[%s] Unable to resolve %s (not valid hostname or ip)", name,
                                hostText.c_str()));
        client.writeText("530 Unable to resolve the hostname or ip...\r\n");
        return false;
    }
    host.postSessionEvent(ConnectionsChanged);
    beginStep();
    std::unique_ptr<PlainEndpoint> endpoint =
        connectResolved(host, "FTP Connecting to", waitLimits());
    if (!endpoint) {
        // connectResolved gives no reason for a failure; one at or past the deadline is counted as
        // a timeout.
        if (std::chrono::steady_clock::now() >= deadline_) cut_ = Cut::TimedOut;
        return fail("530 Unable to connect...\r\n");
    }
    serverIsSsl = 0;
    link = std::make_unique<FtpControlLink>(std::move(endpoint), host.stopSignal());
    // beginStep ran before the link existed, so the step's deadline and hang-up socket are given
    // to it here.
    link->deadline = deadline_;
    link->hangupFd = client.sock;
    const bool implicit = rec.ftptype == Ftps;
    if (implicit && !upgradeToTls()) return fail("530 Unable to SSL_connect...\r\n");
    if (!link->readReply()) return fail("530 Error getting welcome message...\r\n");
    auto where = [&] {
        return sformat("%s (%s), port %d", rec.remoteHost.c_str(), rec.remoteAddressText.c_str(),
                       rec.remotePort);
    };
    bool tls = implicit;
    if (!implicit) {
        link->sendCommand("AUTH TLS");
        if (!link->readReply()) return fail("530 Error getting AUTH TLS reply...\r\n");
        // Only 234 starts TLS; any other reply leaves the connection in clear unless ftpreject or
        // verify forbids it.
        if (link->replyCodeIs("234")) {
            if (!upgradeToTls()) return fail("530 Unable to connect...\r\n");
            tls = true;
        } else {
            host.logMessage(
                sformat("[%s] FTP Connection to %s failed to change to SSL or doesnt "
                        "support AUTH TLS...",
                        name, where().c_str()));
            // A service that verifies its servers never goes on in clear: anyone on the path
            // could answer AUTH TLS with a refusal.
            if (rec.ftpreject != 0 || rec.verify != 0)
                return fail("530 Unable to get in SSL mode, rejecting...\r\n");
        }
    }
    if (tls) {
        host.logMessage(sformat("[%s] FTP Connection to %s changed to SSL successfully...", name,
                                where().c_str()));
        // serverIsSsl decides in completeLogin whether PBSZ and PROT are sent.
        serverIsSsl = 1;
    }
    link->sendCommand("USER " + userName);
    if (!link->readReply()) return fail("530 Error getting welcome message...\r\n");
    if (!link->replyCodeIs("331")) return failWithTranscript("530 USER command rejected...\r\n");
    // The server's replies pass to the client under 331, followed by a fixed 331 line.
    forwardTranscript(client, link->transcript, 331);
    client.writeText("331 Password required...\r\n");
    // Clears the replies so that completeLogin's transcript holds only what follows PASS.
    link->clearReplies();
    return true;
}

bool FtpServerSteps::completeLogin(const std::string& passCommand) {
    // The PASS step gets a fresh deadline of its own.
    beginStep();
    link->sendCommand(passCommand);
    if (!link->readReply()) return fail("530 Error sending PASS...\r\n");
    if (!link->replyCodeIs("230")) {
        // The server's last reply line reaches the client as a 530 continuation line, before
        // fail's final reply.
        client.writeText("530- " + link->lastReplyLine + "\r\n");
        return fail("530 PASS command rejected...\r\n");
    }
    forwardTranscript(client, link->transcript, 230);
    client.writeText("230 User logged in.\r\n");
    // In clear there is no PBSZ or PROT to send, and the login is complete.
    if (serverIsSsl == 0) return true;
    link->sendCommand("PBSZ 0");
    if (!link->readReply()) return fail("530 Error getting PBSZ reply...\r\n");
    if (!link->replyCodeIs("200")) return failWithTranscript("530 PBSZ command rejected...\r\n");
    // With protected data Vornel relays the data connections itself, over TLS to the server.
    link->sendCommand(host.record().ftpdata != 0 ? "PROT P" : "PROT C");
    if (!link->readReply()) return fail("530 Error getting PROT reply...\r\n");
    if (!link->replyCodeIs("200")) return failWithTranscript("530 PROT command rejected...\r\n");
    return true;
}
