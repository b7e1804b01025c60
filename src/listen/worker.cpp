#include "listen/worker.h"

#include <cassert>

#include "listen/thread_owner.h"
#include "net/socket_ops.h"
#include "session/tunnel_session.h"

CBrenxThread::~CBrenxThread() {
    joinThread();
}

void CBrenxThread::fill(const ServiceDefinition& service, int acceptedSocket,
                        const std::string& clientAddress, int clientPortNumber,
                        const SslContexts& contexts, int handshakeTimeout, int idleTimeout) {
    record_.clientSocket = acceptedSocket;
    record_.clientAddressText = clientAddress;
    record_.clientPort = clientPortNumber;
    record_.serviceName = service.label;
    record_.serviceType = service.type;
    record_.remoteHost = service.outhost;
    record_.remotePort = service.outport;
    record_.remoteAddressText.clear();
    record_.sslin = service.sslin;
    record_.sslout = service.sslout;
    record_.ftpreject = service.ftpreject;
    record_.ftptype = service.ftptype;
    record_.ftpdata = service.ftpdata;
    record_.serverContext = contexts.serverContext.get();
    record_.clientContext = contexts.clientContext.get();
    record_.handshakeTimeout = handshakeTimeout;
    record_.idleTimeout = idleTimeout;
}

void CBrenxThread::fillTrust(const ServiceDefinition& service,
                             std::shared_ptr<const ServiceTls> tls) {
    record_.verifyName = service.verifyname;
    record_.ftpallow = service.ftpallow;
    if (!tls) return;
    if (tls->listeningDisabled) {
        record_.serverContext = nullptr;
    } else if (tls->serverContext != nullptr) {
        record_.serverContext = tls->serverContext.get();
    }
    if (tls->verifying) {
        record_.verify = 1;
        record_.clientContext = tls->clientContext.get();
    }
    record_.serverTrustText = tls->serverTrustText;
    record_.clientTrustText = tls->clientTrustText;
    record_.serviceTls = std::move(tls);
}

void CBrenxThread::postSessionEvent(int code) {
    assert(owner != nullptr);  // the listener sets it before the thread starts
    owner->postSessionEvent(code);
}

bool CBrenxThread::addConnection() {
    // Counted like an accepted connection, so the listener refuses new clients while the
    // counts are at a configured limit. The session itself is past those limits already and
    // holds at most one such connection, so only the descriptor budget (which protects the
    // process itself) refuses it.
    if (totalOpen != nullptr) {
        const int cap = connectionLimitFromDescriptors();
        int open = totalOpen->load(std::memory_order_relaxed);
        do {
            if (open >= cap) return false;
        } while (!totalOpen->compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    }
    if (serviceOpen) serviceOpen->fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CBrenxThread::removeConnection() {
    if (serviceOpen) serviceOpen->fetch_sub(1, std::memory_order_relaxed);
    if (totalOpen != nullptr) totalOpen->fetch_sub(1, std::memory_order_relaxed);
}

bool CBrenxThread::InitInstance() {
    record_.acceptSsl = nullptr;
    record_.connectSsl = nullptr;
    return true;
}

int CBrenxThread::Run() {
    runSession(*this);
    if (owner != nullptr) owner->sessionEnded(record_);
    // The connection is closed: it no longer counts against the limits.
    if (serviceOpen) serviceOpen->fetch_sub(1, std::memory_order_relaxed);
    if (totalOpen != nullptr) totalOpen->fetch_sub(1, std::memory_order_relaxed);
    return 0;
}
