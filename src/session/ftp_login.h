#pragma once

#include <memory>
#include <string>

#include "session/ftp_control_link.h"

class SessionHost;

// The proxy's steps towards the FTP server, run on the worker thread while the client waits.
// Each either succeeds or writes one final 530 reply to the client and leaves no link.
struct FtpServerSteps {
    SessionHost& host;
    PlainEndpoint& client;
    std::unique_ptr<FtpControlLink> link;
    int serverIsSsl = 0;

    // Behind USER: resolve the host and port stored in the record, connect, read the welcome,
    // switch to TLS (AUTH TLS or implicit), send USER. True when the server answered 331.
    bool openServerLink(const std::string& userName);
    // Behind PASS: send the password and, on a TLS link, "PBSZ 0" and "PROT C".
    bool completeLogin(const std::string& passCommand);
    // The TLS handshake on the link's socket; the link's endpoint becomes an SslEndpoint.
    bool upgradeToTls();

  private:
    bool fail(const char* reply);
    bool failWithTranscript(const char* reply);
};
