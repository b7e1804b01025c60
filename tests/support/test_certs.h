#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

// Certificates made by the tests themselves, with OpenSSL, into PEM files.
namespace testcerts {

enum class KeyType { Rsa2048, EcP256 };

struct Options {
    // Empty: a subject without commonName. Bytes below 0x80 are taken as they are (control
    // bytes and zero bytes included), others as Latin-1 characters.
    std::string commonName = "vornel-test";
    KeyType keyType = KeyType::EcP256;
    // Not empty: the private key is written encrypted (AES-256-CBC) with this pass phrase.
    std::string passphrase = {};
};

// Writes a self-signed certificate followed by its private key into `path`.
void writeSelfSigned(const std::string& path, const Options& options = {});
// Writes the certificate of one key pair and the private key of another into `path`.
void writeMismatched(const std::string& path);

// What a certificate that an Authority signs says about its holder.
struct Leaf {
    std::string commonName = "localhost";
    // subjectAltName entries: DNS names and IP addresses (IPv4 or IPv6, as text).
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"};
    // A certificate whose validity ended yesterday.
    bool expired = false;
};

// A private certificate authority made for one test: it signs server and client
// certificates, and its own certificate is what a verifying peer trusts.
class Authority {
  public:
    explicit Authority(const std::string& commonName = "Vornel Test CA");
    ~Authority();
    Authority(const Authority&) = delete;
    Authority& operator=(const Authority&) = delete;

    // The CA's certificate alone, as a cafile or clientca holds it.
    void writeCertificate(const std::string& path) const;
    // A certificate for `leaf` signed by this CA, followed by its private key (a certfile).
    void writeLeaf(const std::string& path, const Leaf& leaf = {}) const;

  private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace testcerts
