/*
 * Stands in for the session host in unit tests. Each log message and each posted event code is
 * appended under one mutex. lines() and events() return copies, so a test thread can read them
 * while session threads are still writing. The record and the stop flag are public, so tests set
 * them directly.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection_record.h"
#include "net/stop_flag.h"

// A SessionHost for driving sessions and transport pieces directly: records log lines and
// posted events.
class FakeHost : public SessionHost {
  public:
    FakeHost() { rec.serviceName = "test"; }

    ConnectionRecord& record() override { return rec; }
    const StopFlag& stopSignal() const override { return stop; }
    void logMessage(const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    void postSessionEvent(int code) override {
        std::lock_guard lock(mutex_);
        events_.push_back(code);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<int> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    ConnectionRecord rec;
    StopFlag stop;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<int> events_;
};
