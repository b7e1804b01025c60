#pragma once

#include <string>
#include <vector>

#include "controller_harness.h"
#include "temp_dir.h"
#include "test_certs.h"

// Certificates for the verification tests, made once into a temporary folder: a private CA
// (also alone in a folder of its own), a second CA, and server and client certificates.
namespace trusttest {

struct Files {
    TempDir dir;
    std::string ca, caFolder, otherCa;
    std::string leaf;            // from the CA: localhost, 127.0.0.1 and ::1
    std::string selfSigned;      // CN=localhost, signed by itself
    std::string otherName;       // from the CA: other.example and 192.0.2.7 only
    std::string expired;         // from the CA, for localhost, no longer valid
    std::string client;          // from the CA: CN=client one
    std::string strangerClient;  // a client certificate signed by itself
    std::string ftpRoot;         // a folder with one file, for FTP servers
    Files();
};

// The files of this test program, made at the first call and removed when it ends.
const Files& files();

// The certificate kinds a test server may present.
enum class Cert { Leaf, SelfSigned, OtherName, Expired };
const std::string& pemOf(const Files& files, Cert cert);

// `ini` with `lines` ("key=value\n" each) added to section Service-`n`.
std::string withServiceKeys(std::string ini, int n, const std::string& lines);
// Replaces "{ca}", "{cafolder}", "{otherca}" in `text` with the files' paths.
std::string expand(const std::string& text, const Files& files);

// The first log line that begins with `prefix`, waiting up to 10 s for it; empty when none.
std::string waitForLineStartingWith(ControllerHarness& h, const std::string& prefix);
// The port service `index` listens on, once its bind pass is over (-1 after 10 s without).
int listeningPort(ControllerHarness& h, size_t index);
// Whether any log line contains `part`.
bool hasLineContaining(const ControllerHarness& h, const std::string& part);

}  // namespace trusttest
