#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/settings.h"
#include "listen/thread_base.h"
#include "net/connection_record.h"
#include "net/service_tls.h"
#include "net/tls_context.h"

// One accepted connection from accept to close: the tunnel or the FTP proxy session runs on
// this thread. The listener fills the record before the thread starts; the WorkerRegistry
// owns the object and destroys it once the thread has ended.
class CBrenxThread : public CExampleThread, public SessionHost {
  public:
    CBrenxThread() = default;
    ~CBrenxThread() override;

    // Copies what the session needs from the service, so the service list may be replaced
    // while the connection runs.
    void fill(const ServiceDefinition& service, int acceptedSocket,
              const std::string& clientAddress, int clientPortNumber, const SslContexts& contexts,
              int handshakeTimeout, int idleTimeout);
    // What the service adds to the shared TLS contexts (`tls` may be null: nothing) and the
    // settings its sessions check against: verify, verifyname, ftpallow. After fill.
    void fillTrust(const ServiceDefinition& service, std::shared_ptr<const ServiceTls> tls);

    // SessionHost
    ConnectionRecord& record() override { return record_; }
    const StopFlag& stopSignal() const override { return CExampleThread::stopFlag; }
    void logMessage(const std::string& message) override { CExampleThread::logMessage(message); }
    void postSessionEvent(int code) override;
    bool addConnection() override;
    void removeConnection() override;

    const ConnectionRecord& connectionRecord() const { return record_; }

    // Unique for the life of the process; set by the registry when it adds the worker.
    uint64_t serial = 0;
    // Open connections of this worker's service, counted by the listener and given back by
    // the worker when its session ends (may be null).
    std::shared_ptr<std::atomic<int>> serviceOpen;
    // The registry's count of open connections; set by the registry.
    std::atomic<int>* totalOpen = nullptr;

  protected:
    bool InitInstance() override;
    int Run() override;

  private:
    ConnectionRecord record_;
};
