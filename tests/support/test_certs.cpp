/*
 * Builds keys and X.509 certificates with OpenSSL and writes them as PEM files for tests:
 * self-signed pairs, a file whose certificate and key come from different key pairs, and a small
 * CA that signs leaf certificates. Every certificate starts from newCertificate, which sets
 * version, serial, validity and subject and makes the subject its own issuer. Callers then add
 * extensions, repoint the issuer when a CA signs, and sign with SHA-256. Each public function
 * frees the keys and certificates it made once the PEM is written.
 */
#include "test_certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace testcerts {
namespace {

EVP_PKEY* makeKey(KeyType type) {
    // Any type other than Rsa2048 yields a P-256 EC key.
    EVP_PKEY* key = type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("key generation failed");
    return key;
}

// An unsigned certificate for `key`, subject "O=Vornel Tests" and `commonName` (none when
// empty), issued by itself, valid from `notBefore` to `notAfter` seconds from now.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long serial,
                     long notBefore = -3600, long notAfter = 3600L * 24 * 30) {
    X509* cert = X509_new();
    // The value 2 means X.509 v3, which the extensions added later require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Offsets are seconds from now; the defaults give one hour back and 2,592,000 seconds (30
    // days) forward.
    X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vornel Tests"), -1, -1, 0);
    if (!commonName.empty()) {
        // With its length: a name may hold any byte, a zero byte included.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0);
    }
    // Issuer equals subject, so the certificate is self-issued until writeLeaf replaces the
    // issuer.
    X509_set_issuer_name(cert, name);
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
}

X509* makeCert(EVP_PKEY* key, const std::string& commonName) {
    X509* cert = newCertificate(key, commonName, 1);
    sign(cert, key);
    return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With `issuer` as context, values such as keyid and hash can be derived from the issuer's and
    // subject's keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key,
              const std::string& passphrase = {}) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, cert);
    if (passphrase.empty()) {
        // Certificate first, then key, in one file; a certfile reads both from the same path.
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        auto* secret = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.c_str()));
        PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(), secret, static_cast<int>(passphrase.size()),
                             nullptr, nullptr);
    }
    std::fclose(f);
}

}  // namespace

void writeSelfSigned(const std::string& path, const Options& options) {
    EVP_PKEY* key = makeKey(options.keyType);
    X509* cert = makeCert(key, options.commonName);
    writePem(path, cert, key, options.passphrase);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void writeMismatched(const std::string& path) {
    EVP_PKEY* a = makeKey(KeyType::EcP256);
    EVP_PKEY* b = makeKey(KeyType::EcP256);
    // Both keys are P-256, so the file parses, but the certificate carries a's public key while
    // the file holds b's private key.
    X509* cert = makeCert(a, "mismatch");
    writePem(path, cert, b);
    X509_free(cert);
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
}

Authority::Authority(const std::string& commonName) {
    key_ = makeKey(KeyType::EcP256);
    cert_ = newCertificate(key_, commonName, 1);
    // Extensions go in before sign, because the signature covers them.
    addExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert_, cert_, NID_subject_key_identifier, "hash");
    sign(cert_, key_);
}

Authority::~Authority() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

void Authority::writeCertificate(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, cert_);
    std::fclose(f);
}

void Authority::writeLeaf(const std::string& path, const Leaf& leaf) const {
    // Shared by every Authority and thread: the first leaf gets 1001 and each later leaf the next
    // number, so no two leaves share a serial.
    static std::atomic<long> serial{1000};
    EVP_PKEY* key = makeKey(KeyType::EcP256);
    X509* cert = leaf.expired
                     ? newCertificate(key, leaf.commonName, ++serial, -3600L * 24 * 30, -3600L * 24)
                     : newCertificate(key, leaf.commonName, ++serial);
    // The CA's subject as issuer lets a verifier chain this leaf to the CA certificate.
    X509_set_issuer_name(cert, X509_get_subject_name(cert_));
    std::string alt;
    for (const std::string& dns : leaf.dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : leaf.ipAddresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
    // A leaf without any names gets no subjectAltName extension at all.
    if (!alt.empty()) addExtension(cert, cert_, NID_subject_alt_name, alt);
    addExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
    // keyid copies the subject key identifier that the Authority constructor added to the CA
    // certificate.
    addExtension(cert, cert_, NID_authority_key_identifier, "keyid");
    // Signed with the CA's private key, while the file carries the leaf's own key.
    sign(cert, key_);
    writePem(path, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace testcerts
