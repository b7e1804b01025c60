#pragma once

#include <string>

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

}  // namespace testcerts
