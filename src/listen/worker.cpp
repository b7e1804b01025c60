#include "listen/worker.h"

#include "listen/thread_owner.h"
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
    record_.serverContext = contexts.serverContext;
    record_.clientContext = contexts.clientContext;
    record_.handshakeTimeout = handshakeTimeout;
    record_.idleTimeout = idleTimeout;
}

void CBrenxThread::postSessionEvent(int code) {
    if (owner != nullptr) owner->postSessionEvent(code);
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
