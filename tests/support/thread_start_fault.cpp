#include "thread_start_fault.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> refusalsToCome{0};
std::atomic<int> refusedSoFar{0};

}  // namespace

// With --wrap=pthread_create, every call that the linked objects make lands here, and
// __real_pthread_create is the C library's (or a sanitizer's) own.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*body)(void*), void* argument) {
    int left = refusalsToCome.load();
    while (left > 0) {
        if (refusalsToCome.compare_exchange_weak(left, left - 1)) {
            ++refusedSoFar;
            return EAGAIN;
        }
    }
    return __real_pthread_create(thread, attributes, body, argument);
}

namespace threadfault {

void refuseNextThreads(int count) {
    refusalsToCome.store(count);
}

int refusalsLeft() {
    return refusalsToCome.load();
}

int refused() {
    return refusedSoFar.load();
}

}  // namespace threadfault
