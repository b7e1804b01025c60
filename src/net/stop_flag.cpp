#include "net/stop_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopFlag::StopFlag() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopFlag::store(int value) {
    value_.store(value, std::memory_order_release);
    if (value != 0 && wakeFd_.valid()) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
        (void)n;  // the counter cannot overflow by ones in practice; a full counter still wakes
    }
}
