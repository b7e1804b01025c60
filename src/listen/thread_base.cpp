#include "listen/thread_base.h"

#include <system_error>

#include "listen/thread_owner.h"

CExampleThread::~CExampleThread() { joinThread(); }

bool CExampleThread::start() {
    try {
        thread_ = std::thread([this] {
            if (InitInstance()) Run();
            ended_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CExampleThread::joinThread() {
    if (thread_.joinable()) thread_.join();
}

void CExampleThread::logMessage(const std::string& message) {
    if (owner != nullptr) owner->logMessage(message);
}
