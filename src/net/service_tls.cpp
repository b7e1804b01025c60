#include "net/service_tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log/format.h"
#include "net/certificate_check.h"

namespace {

// The certificates of one PEM file; -1 with `reason` when it cannot be opened.
int loadFile(X509_STORE* store, STACK_OF(X509_NAME) * names, const std::string& path,
             std::string& reason) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        reason = sformat("cannot be read: %s", std::strerror(errno));
        return -1;
    }
    int added = 0;
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        // The store takes a certificate it has already (a folder may hold one under
        // several names) only once.
        if (X509_STORE_add_cert(store, cert) == 1) {
            ++added;
            if (names != nullptr) {
                if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
                    if (sk_X509_NAME_push(names, name) <= 0) X509_NAME_free(name);
                }
            }
        }
        X509_free(cert);
    }
    std::fclose(file);
    ERR_clear_error();  // the read that found no further certificate
    return added;
}

std::string problemLine(const std::string& label, const char* what, const std::string& path,
                        const std::string& reason, const char* consequence) {
    return sformat("[%s] %s %s: %s: %s", label.c_str(), what, path.c_str(), reason.c_str(),
                   consequence);
}

// A server context of the service's own: its certificate file (else [main]'s) and, with
// `clientca`, the demand for a client certificate from those CAs.
void prepareServer(ServiceTls& tls, const ServiceTlsSettings& s, const SslContexts& shared,
                   const TextCallback& log) {
    const bool ownCertificate = !s.certfile.empty();
    if (!ownCertificate && shared.serverContext == nullptr) {
        // [main]'s certificate could not be used; start-up has said so already.
        tls.listeningDisabled = true;
        return;
    }
    const std::string& certfile = ownCertificate ? s.certfile : s.mainCertfile;
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (context == nullptr || !loadServerCertificate(context.get(), certfile)) {
        log("Error loading private key/certificate, set correct file in options...");
        log("Listening in SSL mode will be disabled...");
        std::string reason = certificateProblem(certfile);
        if (reason.empty()) reason = "OpenSSL cannot use it";
        log("[" + s.label + "] " + certificateProblemLine(certfile, reason));
        tls.listeningDisabled = true;
        ERR_clear_error();
        return;
    }
    if (!s.clientca.empty()) {
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        std::string reason;
        if (loadTrustedCertificates(SSL_CTX_get_cert_store(context.get()), names, s.clientca,
                                    reason) == 0) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            log(problemLine(s.label, "Client CA file", s.clientca, reason,
                            "clients of this service are refused"));
            tls.listeningDisabled = true;
            return;
        }
        // Clients are told which CAs are accepted, and must present a certificate from one.
        SSL_CTX_set_client_CA_list(context.get(), names);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
        tls.clientTrustText = "client CA file " + s.clientca;
    }
    tls.serverContext = std::move(context);
}

// A client context that verifies servers against the service's CA file, or [main]'s, or
// the system's trust store.
void prepareClient(ServiceTls& tls, const ServiceTlsSettings& s, const TextCallback& log) {
    tls.verifying = true;
    tls.clientContext.reset(newClientContext(true));
    if (s.cafile.empty()) {
        tls.serverTrustText = "the system's trust store";
        if (tls.clientContext != nullptr) SSL_CTX_set_default_verify_paths(tls.clientContext.get());
    } else {
        tls.serverTrustText = "CA file " + s.cafile;
        std::string reason;
        // An unusable file leaves the store empty: no server verifies, none is trusted.
        if (tls.clientContext != nullptr &&
            loadTrustedCertificates(SSL_CTX_get_cert_store(tls.clientContext.get()), nullptr,
                                    s.cafile, reason) == 0) {
            log(problemLine(s.label, "CA file", s.cafile, reason,
                            "no server certificate can be verified"));
        }
    }
    if (tls.clientContext == nullptr) {
        log(
            sformat("[%s] No TLS context for verifying servers could be made: every connection "
                    "to a server fails",
                    s.label.c_str()));
    }
    ERR_clear_error();
}

}  // namespace

std::shared_ptr<const ServiceTls> prepareServiceTls(const ServiceTlsSettings& settings,
                                                    const SslContexts& shared,
                                                    const TextCallback& log) {
    const bool ownServer =
        settings.listensWithTls && (!settings.certfile.empty() || !settings.clientca.empty());
    const bool ownClient = settings.connectsWithTls && settings.verify;
    if (!ownServer && !ownClient) return nullptr;
    auto tls = std::make_shared<ServiceTls>();
    if (ownServer) prepareServer(*tls, settings, shared, log);
    if (ownClient) prepareClient(*tls, settings, log);
    return tls;
}

int loadTrustedCertificates(X509_STORE* store, STACK_OF(X509_NAME) * names, const std::string& path,
                            std::string& reason) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        reason = sformat("cannot be read: %s", std::strerror(errno));
        return 0;
    }
    if (!S_ISDIR(info.st_mode)) {
        const int added = loadFile(store, names, path, reason);
        if (added == 0) reason = "holds no certificate in PEM form";
        return std::max(added, 0);
    }
    // A folder: every file in it, in name order; files that hold no certificate are passed
    // over (a folder such as /etc/ssl/certs holds other files too).
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        reason = sformat("cannot be read: %s", std::strerror(errno));
        return 0;
    }
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string file = path + "/" + entry->d_name;
        struct stat fileInfo;
        if (::stat(file.c_str(), &fileInfo) == 0 && S_ISREG(fileInfo.st_mode))
            files.push_back(file);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    int added = 0;
    for (const std::string& file : files) {
        std::string ignored;
        added += std::max(loadFile(store, names, file, ignored), 0);
    }
    if (added == 0) reason = "is a folder without a certificate in PEM form";
    return added;
}

std::string trustFileProblem(const std::string& path) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return "cannot be checked";
    std::string reason;
    const int added = loadTrustedCertificates(store, nullptr, path, reason);
    X509_STORE_free(store);
    return added > 0 ? std::string() : reason;
}
