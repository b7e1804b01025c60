#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_controller.h"
#include "app/control_server.h"
#include "app/traffic_totals.h"
#include "listen/worker_registry.h"

class AppView;

// The commands of the control socket, one request line each: `list`, `stats`, `cut N`,
// `pause`, `resume`, `stop`, `start`, `reload`, `help`. Listing and statistics are read on the
// calling (control) thread; run control is posted to the user-interface thread and its result
// awaited here with a time-out, so that thread never waits for a control client. Owned by the
// AppController beside the ControlServer that calls it.
class ControlCommands : public ControlHandler {
  public:
    // How long a task on the user-interface thread may take to be run.
    static constexpr std::chrono::seconds kUiTimeout{5};
    // How long `stop` waits for the listener to end, and `stop` and `start` for a listener
    // that is starting, stopping or being replaced to settle.
    static constexpr std::chrono::seconds kRunStateTimeout{10};

    ControlCommands(AppController& app, AppView& view) : app_(app), view_(view) {}

    std::string handle(const std::string& line) override;
    // From now on every wait for the user-interface thread ends at once (shutdown). Any
    // thread.
    void abandon() { abandoned_.store(true); }

  private:
    std::string list(bool json);
    std::string stats(bool json);
    std::string cut(uint64_t number);
    std::string pauseOrResume(bool pause);
    // `stop` answers once the listener has ended; both answer "already" when there is
    // nothing to do.
    std::string startOrStop(bool stop);
    std::string reload();
    // Runs `task` on the user-interface thread and returns its result; nothing when it did
    // not run within kUiTimeout or the program is shutting down (it then never runs).
    std::optional<std::string> onUiThread(std::function<std::string()> task);
    // Waits until the run state is not Changing; false on a time-out.
    bool waitUntilSettled();
    std::string noAnswer() const;

    AppController& app_;
    AppView& view_;
    std::atomic<bool> abandoned_{false};
};

// The texts of the replies, apart for their tests.
namespace control_text {

// A field of a text reply: blanks, control characters and backslashes become "\xHH", so
// every line splits on blanks into its fields (other UTF-8 text stays); empty is "-".
std::string field(std::string_view text);
// A JSON string literal; bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);
// `list`: one line per connection, "NUMBER SERVICE CLIENT:PORT REMOTE:PORT FROM TO SECONDS",
// or one line of JSON.
std::string connections(const std::vector<WorkerRegistry::LiveWorker>& rows,
                        std::chrono::steady_clock::time_point now, bool json);
// `stats`: "uptime SECONDS", a "service" line per service and a "total" line, or JSON.
std::string stats(std::chrono::steady_clock::duration uptime,
                  const std::vector<TrafficTotals::ServiceStats>& services, bool json);

}  // namespace control_text
