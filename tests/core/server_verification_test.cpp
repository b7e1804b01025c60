// A TLS-out tunnel with verify=1 against real TLS servers on 127.0.0.1: the server's chain
// must verify against the CA file (the service's, [main]'s, a folder, or the system's trust
// store) and its certificate must name the host (outhost, or verifyname); a refusal ends the
// connection like a failed handshake, with OpenSSL's reason in the log. Without verify any
// certificate is taken, as always.
#include <gtest/gtest.h>

#include <memory>

#include "controller_harness.h"
#include "loopback.h"
#include "trust_fixtures.h"

namespace {

using trusttest::Cert;

struct VerifyCase {
    const char* name;
    Cert cert;            // what the server presents
    const char* outhost;  // where the tunnel connects (the server listens on 127.0.0.1)
    const char* keys;     // the service's own keys; {ca}, {cafolder}, {otherca} expanded
    const char* mainKeys;
    // Empty: the tunnel carries data. Otherwise the reason OpenSSL gives for the refusal,
    // and what the log says the certificate was checked against.
    const char* refusal;
    const char* against;
};

void PrintTo(const VerifyCase& row, std::ostream* os) {
    *os << row.name;
}

const VerifyCase kVerifyCases[] = {
    {"LeafByName", Cert::Leaf, "localhost", "verify=1\ncafile={ca}\n", "", "", ""},
    {"LeafByAddress", Cert::Leaf, "127.0.0.1", "verify=1\ncafile={ca}\n", "", "", ""},
    {"CaFolder", Cert::Leaf, "localhost", "verify=1\ncafile={cafolder}\n", "", "", ""},
    {"MainCaFile", Cert::Leaf, "localhost", "verify=1\n", "cafile={ca}\n", "", ""},
    {"ServiceCaFileBeforeMain", Cert::Leaf, "localhost", "verify=1\ncafile={ca}\n",
     "cafile={otherca}\n", "", ""},
    {"VerifyNameForAnotherName", Cert::OtherName, "127.0.0.1",
     "verify=1\ncafile={ca}\nverifyname=other.example\n", "", "", ""},
    {"WithoutVerifyASelfSignedCertificatePasses", Cert::SelfSigned, "localhost", "cafile={ca}\n",
     "", "", ""},
    {"WithoutVerifyAnExpiredCertificatePasses", Cert::Expired, "localhost", "verify=0\n", "", "",
     ""},
    {"SystemTrustStoreKnowsNoPrivateCa", Cert::Leaf, "localhost", "verify=1\n", "",
     "unable to get local issuer certificate", "the system's trust store"},
    {"AnotherCa", Cert::Leaf, "localhost", "verify=1\ncafile={otherca}\n", "",
     "unable to get local issuer certificate", "CA file {otherca}"},
    {"SelfSigned", Cert::SelfSigned, "localhost", "verify=1\ncafile={ca}\n", "",
     "self-signed certificate", "CA file {ca}"},
    {"AnotherNameByName", Cert::OtherName, "localhost", "verify=1\ncafile={ca}\n", "",
     "hostname mismatch", "CA file {ca}"},
    {"AnotherNameByAddress", Cert::OtherName, "127.0.0.1", "verify=1\ncafile={ca}\n", "",
     "IP address mismatch", "CA file {ca}"},
    {"VerifyNameThatTheCertificateLacks", Cert::Leaf, "localhost",
     "verify=1\ncafile={ca}\nverifyname=other.example\n", "", "hostname mismatch", "CA file {ca}"},
    {"Expired", Cert::Expired, "localhost", "verify=1\ncafile={ca}\n", "",
     "certificate has expired", "CA file {ca}"},
    {"UnusableCaFileTrustsNothing", Cert::Leaf, "localhost", "verify=1\ncafile=/nonexistent.pem\n",
     "", "unable to get local issuer certificate", "CA file /nonexistent.pem"},
};

class ServerVerification : public ::testing::TestWithParam<VerifyCase> {
  protected:
    const trusttest::Files* files = &trusttest::files();
};

TEST_P(ServerVerification, CarriesDataOnlyThroughAVerifiedServer) {
    const VerifyCase& c = GetParam();
    loopback::Server backend(loopback::Server::echo(), trusttest::pemOf(*files, c.cert));
    const std::string service =
        "t|0|127.0.0.1|0|" + std::string(c.outhost) + "|" + std::to_string(backend.port()) + "|0|1";
    ControllerHarness h(trusttest::withServiceKeys(
        iniText("/nonexistent.pem", {service}, {}, trusttest::expand(c.mainKeys, *files)), 0,
        trusttest::expand(c.keys, *files)));
    h.start();
    ASSERT_TRUE(h.waitForLine("[t] Listening on 127.0.0.1 (127.0.0.1), port 0"))
        << ::testing::PrintToString(h.view.lines());

    const int fd = loopback::connectTo(trusttest::listeningPort(h, 0));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback::writeAll(fd, "ping\n", 5));
    const std::string back = loopback::readExactly(fd, 5, 5000);
    loopback::closeFd(fd);
    ASSERT_FALSE(trusttest::waitForLineStartingWith(h, "[t] Closing connection from").empty());
    const std::vector<std::string> lines = h.view.lines();

    if (std::string(c.refusal).empty()) {
        EXPECT_EQ(back, "ping\n") << ::testing::PrintToString(lines);
        EXPECT_TRUE(h.view.hasLine(c.cert == Cert::SelfSigned
                                       ? "[t] Common Name: localhost"
                                       : "[t] Issuer:  /O=Vornel Tests/CN=Vornel "
                                         "Test CA"))
            << ::testing::PrintToString(lines);
        EXPECT_FALSE(trusttest::hasLineContaining(h, "verify failed"));
    } else {
        EXPECT_EQ(back, "");
        // The handshake's own line, then why, in OpenSSL's words, with what was expected.
        const std::string failed = trusttest::waitForLineStartingWith(h, "[t] SSL_connect() = ");
        EXPECT_NE(failed.find("certificate verify failed"), std::string::npos) << failed;
        const std::string expectedName =
            std::string(c.keys).find("verifyname=") != std::string::npos ? "other.example"
                                                                         : c.outhost;
        EXPECT_TRUE(h.view.hasLine("[t] certificate verify failed: " + std::string(c.refusal) +
                                   " (server " + expectedName + ", checked against " +
                                   trusttest::expand(c.against, *files) + ")"))
            << ::testing::PrintToString(lines);
        // The session never reached the relay: its line followed the handshake's.
        EXPECT_FALSE(h.view.hasLine("[t] Cipher:  "));
    }
    ASSERT_TRUE(h.shutdown());
}

INSTANTIATE_TEST_SUITE_P(Tunnel, ServerVerification, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An unusable CA file is named when the service starts listening; its connections are
// refused rather than taken unverified.
TEST(ServerVerificationFiles, AnUnusableCaFileIsNamedAtTheStart) {
    TempDir dir;
    writeFile(dir.file("empty.pem"), "no certificate here\n");
    std::string ini = iniText("/nonexistent.pem", {"a|0|127.0.0.1|0|localhost|9|0|1",
                                                   "b|1|127.0.0.1|0", "c|0|127.0.0.1|0|x|9|0|1"});
    ini = trusttest::withServiceKeys(ini, 0, "verify=1\ncafile=/nonexistent.pem\n");
    ini = trusttest::withServiceKeys(ini, 1, "verify=1\ncafile=" + dir.file("empty.pem") + "\n");
    ini = trusttest::withServiceKeys(ini, 2, "verify=0\ncafile=/nonexistent.pem\n");
    ControllerHarness h(ini);
    h.start();
    ASSERT_TRUE(h.waitForLine("[c] Listening on 127.0.0.1 (127.0.0.1), port 0"));
    EXPECT_TRUE(
        h.view.hasLine("[a] CA file /nonexistent.pem: cannot be read: No such file or "
                       "directory: no server certificate can be verified"))
        << ::testing::PrintToString(h.view.lines());
    EXPECT_TRUE(h.view.hasLine("[b] CA file " + dir.file("empty.pem") +
                               ": holds no certificate in PEM form: no server certificate can be "
                               "verified"));
    // Without verify the file is not read.
    EXPECT_FALSE(trusttest::hasLineContaining(h, "[c] CA file"));
    ASSERT_TRUE(h.shutdown());
}

}  // namespace
