#pragma once

#include <string>

// Why the PEM file named by `certfile` cannot serve as the server certificate and key:
// "cannot be read: REASON", "holds no certificate", "holds no private key", "the private key
// is protected by a pass phrase ...", "the private key does not belong to the certificate",
// or OpenSSL's own word. Empty when the file is usable. Reads the file itself and never asks
// for a pass phrase; any thread.
std::string certificateProblem(const std::string& certfile);

// The log line that follows the certificate error lines: "Certificate file NAME: REASON",
// with the absolute path after a relative name, since a relative name depends on the
// folder the program was started in.
std::string certificateProblemLine(const std::string& certfile, const std::string& reason);
