#pragma once

// A PlainEndpoint whose reads hand out fuzz bytes in slices the fuzzer chooses, with
// would-block results in between, and whose writes are recorded. No socket is touched: its
// descriptor is /dev/null's, which poll always reports readable, so the waits of the code
// under test return at once.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/endpoint.h"
#include "net/stop_flag.h"

inline int alwaysReadableDescriptor() {
    static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

class ScriptedEndpoint : public PlainEndpoint {
  public:
    // Enough to pass the 64 KiB caps of the code under test, small enough to stay fast.
    static constexpr size_t kMaxScript = 192 * 1024;

    struct Event {
        enum Kind { Bytes, WouldBlock, Stop } kind;
        std::string bytes;
    };

    // The script is read from the fuzz input: from its end, first whether the stream ends in
    // an error rather than an orderly close, then one event per byte: below 16 a would-block
    // read, 16 a stop request (when `stop` is given), up to 199 a slice of (byte - 16) stream
    // bytes, up to 249 a slice of (byte - 199) * 300 bytes, above that a piece of up to 64
    // bytes repeated (byte - 249) * 256 times. Stream bytes come from the input's front.
    ScriptedEndpoint(FuzzedDataProvider& fdp, StopFlag* stop = nullptr)
        : PlainEndpoint(alwaysReadableDescriptor(), stop), stopToSet_(stop) {
        endsInError_ = fdp.ConsumeBool();
        while (fdp.remaining_bytes() > 0 && events_.size() < 10000 &&
               delivered.size() < kMaxScript) {
            uint8_t choice = fdp.ConsumeIntegral<uint8_t>();
            if (choice < 16) {
                events_.push_back({Event::WouldBlock, {}});
            } else if (choice == 16 && stop != nullptr) {
                events_.push_back({Event::Stop, {}});
            } else if (choice < 250) {
                size_t slice = choice < 200 ? choice - 16u : (choice - 199u) * 300u;
                std::vector<char> bytes = fdp.ConsumeBytes<char>(slice);
                if (bytes.empty()) break;
                addBytes(std::string(bytes.begin(), bytes.end()));
            } else {
                // A short piece repeated: small inputs reach the 64 KiB caps.
                std::vector<char> piece = fdp.ConsumeBytes<char>(64);
                if (piece.empty()) break;
                std::string repeated;
                for (unsigned i = 0; i < (choice - 249u) * 256u; ++i)
                    repeated.append(piece.begin(), piece.end());
                for (size_t at = 0; at < repeated.size(); at += 16384)
                    addBytes(repeated.substr(at, 16384));
            }
        }
    }

    long read(char* buffer, size_t size) override {
        readAgain = 0;
        ++reads;
        while (!events_.empty() && events_.front().kind == Event::Stop) {
            if (stopToSet_ != nullptr) stopToSet_->store(1);
            events_.pop_front();
        }
        if (events_.empty()) return endsInError_ ? -1 : 0;
        Event& e = events_.front();
        if (e.kind == Event::WouldBlock) {
            events_.pop_front();
            readAgain = 1;
            return 0;
        }
        size_t n = std::min(size, e.bytes.size());
        std::memcpy(buffer, e.bytes.data(), n);
        handedOut.append(e.bytes, 0, n);
        e.bytes.erase(0, n);
        if (e.bytes.empty()) events_.pop_front();
        return static_cast<long>(n);
    }

    long write(const char* data, size_t length) override {
        writes.emplace_back(data, length);
        return static_cast<long>(length);
    }

    int close() override { return 0; }

    bool exhausted() const { return events_.empty(); }

    std::string delivered;  // every byte the script holds, in order
    std::string handedOut;  // the bytes read so far
    std::vector<std::string> writes;
    size_t reads = 0;

  private:
    void addBytes(std::string bytes) {
        delivered += bytes;
        events_.push_back({Event::Bytes, std::move(bytes)});
    }

    StopFlag* stopToSet_;
    bool endsInError_ = false;
    std::deque<Event> events_;
};

// The bytes as readLine stores them: zero bytes become "_".
inline std::string asLineText(std::string s) {
    for (char& c : s) {
        if (c == '\0') c = '_';
    }
    return s;
}
