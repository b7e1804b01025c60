#include "session/ftp_login.h"

#include <openssl/err.h>

#include "config/settings.h"
#include "log/format.h"
#include "net/connection_record.h"
#include "net/connector.h"
#include "net/socket_ops.h"
#include "net/stop_flag.h"
#include "net/tls_context.h"

bool FtpServerSteps::fail(const char* reply) {
    client.writeText(reply);
    closeLink(link);
    return false;
}

bool FtpServerSteps::failWithTranscript(const char* reply) {
    forwardTranscript(client, link->transcript, 530);
    return fail(reply);
}

bool FtpServerSteps::upgradeToTls() {
    ConnectionRecord& rec = host.record();
    const int fd = link->endpoint->sock;
    setNonBlocking(fd, true);
    SSL* ssl =
        rec.clientContext != nullptr ? newClientSsl(rec.clientContext, fd, rec.sniHost) : nullptr;
    rec.connectSsl = ssl;
    int last = 0;
    std::string errorText;
    HandshakeResult result = HandshakeResult::Failed;
    if (ssl != nullptr) {
        result = runHandshake(ssl, false, host.stopSignal(), last, errorText);
    } else {
        errorText = sslErrorText(ERR_get_error());
    }
    if (result != HandshakeResult::Done) {
        if (result == HandshakeResult::Failed) {
            host.logMessage(sformat("[%s] SSL_connect() = %d, %s", rec.serviceName.c_str(), last,
                                    errorText.c_str()));
        }
        SSL_free(ssl);
        rec.connectSsl = nullptr;
        ERR_clear_error();
        return false;
    }
    // Text the plain endpoint had received but not yet returned is dropped with it.
    link->endpoint = std::make_unique<SslEndpoint>(fd, ssl, &host.stopSignal());
    rec.connectSsl = nullptr;
    reportPeer(ssl, host);
    return true;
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
    host.logMessage(sformat("[%s] FTP Connecting to %s (%s), port %d", name, rec.remoteHost.c_str(),
                            rec.remoteAddressText.c_str(), rec.remotePort));
    std::unique_ptr<PlainEndpoint> endpoint = connectRemote(host);
    if (!endpoint) {
        client.writeText("530 Unable to connect...\r\n");
        return false;
    }
    serverIsSsl = 0;
    link = std::make_unique<FtpControlLink>(std::move(endpoint), host.stopSignal());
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
        if (link->replyCodeIs("234")) {
            if (!upgradeToTls()) return fail("530 Unable to connect...\r\n");
            tls = true;
        } else {
            host.logMessage(
                sformat("[%s] FTP Connection to %s failed to change to SSL or doesnt "
                        "support AUTH TLS...",
                        name, where().c_str()));
            if (rec.ftpreject != 0) return fail("530 Unable to get in SSL mode, rejecting...\r\n");
        }
    }
    if (tls) {
        host.logMessage(sformat("[%s] FTP Connection to %s changed to SSL successfully...", name,
                                where().c_str()));
        serverIsSsl = 1;
    }
    link->sendCommand("USER " + userName);
    if (!link->readReply()) return fail("530 Error getting welcome message...\r\n");
    if (!link->replyCodeIs("331")) return failWithTranscript("530 USER command rejected...\r\n");
    forwardTranscript(client, link->transcript, 331);
    client.writeText("331 Password required...\r\n");
    link->clearReplies();
    return true;
}

bool FtpServerSteps::completeLogin(const std::string& passCommand) {
    link->sendCommand(passCommand);
    if (!link->readReply()) return fail("530 Error sending PASS...\r\n");
    if (!link->replyCodeIs("230")) {
        client.writeText("530- " + link->lastReplyLine + "\r\n");
        return fail("530 PASS command rejected...\r\n");
    }
    forwardTranscript(client, link->transcript, 230);
    client.writeText("230 User logged in.\r\n");
    if (serverIsSsl == 0) return true;
    link->sendCommand("PBSZ 0");
    if (!link->readReply()) return fail("530 Error getting PBSZ reply...\r\n");
    if (!link->replyCodeIs("200")) return failWithTranscript("530 PBSZ command rejected...\r\n");
    link->sendCommand("PROT C");
    if (!link->readReply()) return fail("530 Error getting PROT reply...\r\n");
    if (!link->replyCodeIs("200")) return failWithTranscript("530 PROT command rejected...\r\n");
    return true;
}
