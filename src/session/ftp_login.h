#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/socket_ops.h"
#include "session/ftp_control_link.h"

class SessionHost;

// The proxy's steps towards the FTP server, run on the worker thread while the client waits.
// Each either succeeds or writes one final 530 reply to the client and leaves no link.
// Each of the two (behind USER, behind PASS) has handshaketimeout to finish, and ends early
// when the client hangs up.
struct FtpServerSteps {
    FtpServerSteps(SessionHost& sessionHost, PlainEndpoint& clientEndpoint)
        : host(sessionHost), client(clientEndpoint) {}

    SessionHost& host;
    PlainEndpoint& client;
    std::unique_ptr<FtpControlLink> link;
    int serverIsSsl = 0;

    // Behind USER: resolve the host and port stored in the record, connect, read the welcome,
    // switch to TLS (AUTH TLS or implicit), send USER. True when the server answered 331.
    bool openServerLink(const std::string& userName);
    // Behind PASS: send the password and, on a TLS link, "PBSZ 0" and "PROT C" ("PROT P" for
    // a service with protected data).
    bool completeLogin(const std::string& passCommand);
    // The TLS handshake on the link's socket; the link's endpoint becomes an SslEndpoint.
    bool upgradeToTls();

  private:
    // Starts the deadline of one of the two steps.
    void beginStep();
    WaitLimits waitLimits() const;
    // Writes the failure reply, closes the link, and logs a time-out or a hang-up when one
    // ended the step.
    bool fail(const char* reply);
    bool failWithTranscript(const char* reply);

    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    // What ended the step, when a deadline or the client did.
    enum class Cut { None, TimedOut, HungUp };
    Cut cut_ = Cut::None;
};
