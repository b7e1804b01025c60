/*
 * Finds why a PEM file cannot serve as a server certificate and key. certificateProblem reads the
 * file into memory, parses the certificate and the key with pass phrases refused, and checks that
 * they match. It then asks OpenSSL to load the file as a server context does. The first failure
 * found becomes the reason text. certificateProblemLine wraps that reason in a log line with an
 * absolute path.
 */
#include "net/certificate_check.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "log/format.h"
#include "net/ssl_handles.h"

namespace {

// A PEM file larger than this is no certificate file.
constexpr size_t kMaxPemSize = 4 * 1024 * 1024;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reads the whole file; on failure returns false with `reason` set.
bool readPem(const std::string& path, std::string& data, std::string& reason) {
    // O_CLOEXEC keeps the descriptor out of child processes started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = sformat("cannot be read: %s", std::strerror(errno));
        return false;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = sformat("cannot be read: %s", std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so at most one buffer beyond the cap is ever held.
        if (data.size() > kMaxPemSize) {
            reason = "is too large for a certificate file";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& data) {
    // A read-only view over `data`, which must outlive it.
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses every pass-phrase request and notes that one was made.
int refusePassPhrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative result makes the key read fail, so the caller sees `asked` set and gets no key.
    return -1;
}

// What OpenSSL itself says when it loads the file the way start-up does.
std::string openSslVerdict(const std::string& certfile) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return {};
    bool asked = false;
    SSL_CTX_set_default_passwd_cb(ctx.get(), refusePassPhrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &asked);
    ERR_clear_error();
    // The chain, the key and their pairing are checked in that order; the first failure leaves its
    // error on OpenSSL's queue for the text below.
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certfile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx.get(), certfile.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(ctx.get()) == 1) {
        ERR_clear_error();
        return {};
    }
    char text[256] = "unknown error";
    // The last queued error names the failure; with an empty queue, "unknown error" stays.
    if (unsigned long code = ERR_peek_last_error(); code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return sformat("OpenSSL refuses it: %s", text);
}

}  // namespace

std::string certificateProblem(const std::string& certfile) {
    std::string data, reason;
    if (!readPem(certfile, data, reason)) return reason;

    // Two BIOs over the same bytes, since each read advances its own BIO: the certificate and the
    // key are each searched for from the start of the file.
    auto certBio = memoryBio(data);
    std::unique_ptr<X509, X509Free> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    bool asked = false;
    auto keyBio = memoryBio(data);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassPhrase, &asked));
    // Parse failures leave errors queued; they are cleared so that later OpenSSL calls on this
    // thread do not report them.
    ERR_clear_error();
    if (!cert && !key && !asked) {
        return "holds neither a certificate nor a private key in PEM form";
    }
    if (!cert) return "holds no certificate (the certificate and the key belong in one file)";
    if (!key && asked) {
        return "the private key is protected by a pass phrase, which Vornel cannot ask for "
               "(remove it with: openssl pkey -in FILE -out NEWFILE)";
    }
    if (!key) return "holds no private key (the certificate and the key belong in one file)";
    // Reached only with both parsed: a mismatched pair is reported here before OpenSSL's fuller
    // load.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return "the private key does not belong to the certificate";
    }
    return openSslVerdict(certfile);
}

std::string certificateProblemLine(const std::string& certfile, const std::string& reason) {
    if (certfile.empty()) return sformat("Certificate file (none set): %s", reason.c_str());
    std::string name = certfile;
    if (certfile[0] != '/') {
        // In /srv, "./cert.pem" gives "./cert.pem (/srv/cert.pem)"; when getcwd fails, the name
        // stands alone.
        const std::string relative = certfile.rfind("./", 0) == 0 ? certfile.substr(2) : certfile;
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr)
            name += sformat(" (%s/%s)", cwd, relative.c_str());
    }
    return sformat("Certificate file %s: %s", name.c_str(), reason.c_str());
}
