/*
 * Serves one control-socket request line. handle splits it into words, checks their count and
 * form, and passes it to one method per command. Each reply is text lines ending in an OK or ERR
 * line. list, stats and cut read the registry and traffic totals directly. pause, resume, start,
 * stop and reload run on the UI thread through onUiThread, which posts a task to view_ and waits
 * with a time limit. Once abandoned_ is set, every UI call gives up at once. control_text formats
 * the list and statistics as lines or JSON.
 */
#include "app/control_commands.h"

#include <charconv>
#include <memory>
#include <thread>

#include "app/app_view.h"
#include "base/mutex.h"
#include "log/format.h"

namespace {

using Clock = std::chrono::steady_clock;
using RunState = AppController::RunState;

// The reply to help, which includes its own final OK line because the text is returned as it
// stands.
const char* const kHelp =
    "list [--json]    open connections: number, service, client, remote, bytes from and to "
    "the client, seconds\n"
    "stats [--json]   uptime; per service: connections open and served, bytes from and to the "
    "client\n"
    "cut N            end connection N as the connections window's forced disconnect does\n"
    "pause, resume    hold new connections in the listening queues, or accept them again\n"
    "stop, start      stop the listeners and every connection, or start the listeners again\n"
    "reload           read the settings file again and apply a changed service list, as SIGHUP\n"
    "OK\n";
const char* const kShuttingDown = "ERR Vornel is shutting down\n";

// Splits the line on runs of spaces and tabs. Leading, trailing and repeated blanks give no empty
// words, and an all-blank line gives none at all.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) result.push_back(line.substr(start, i - start));
    }
    return result;
}

// A word of the request as a reply quotes it: escaped and cut short.
std::string quoted(const std::string& word) {
    // A 50-character word shows its first 40 characters, escaped by field, followed by "..."
    // inside the quotes.
    constexpr size_t kShown = 40;
    return "\"" + control_text::field(word.substr(0, kShown)) +
           (word.size() > kShown ? "...\"" : "\"");
}

// The live connections whose session still runs.
std::vector<WorkerRegistry::LiveWorker> openConnections(AppController& app) {
    std::vector<WorkerRegistry::LiveWorker> rows = app.workerRegistry().listLive();
    // Rows whose traffic is already totalled are dropped, so list shows, and cut finds, only the
    // rows that are left.
    std::erase_if(rows, [](const WorkerRegistry::LiveWorker& w) { return w.trafficTotalled; });
    return rows;
}

// A text from elsewhere (a settings file problem) on one reply line.
std::string oneLine(std::string text) {
    // Control characters become spaces so the text cannot break the reply into extra lines.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return text;
}

// Held by both the control thread and the posted task through shared_ptr, so either one may
// outlive the other. cancelled tells a late task to do nothing; finished tells the waiter that the
// result is ready.
struct UiCall {
    Mutex mutex;
    CondVar done;
    bool cancelled GUARDED_BY(mutex) = false;
    bool finished GUARDED_BY(mutex) = false;
};

}  // namespace

std::string ControlCommands::handle(const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) return "ERR empty command (try help)\n";
    const std::string& command = w[0];
    if (command == "list" || command == "stats") {
        // Only "--json", exactly, is accepted as the second word. "list --json x" and "stats -j"
        // are both errors.
        const bool json = w.size() == 2 && w[1] == "--json";
        if (w.size() > 2 || (w.size() == 2 && !json)) {
            return "ERR " + command + " takes no argument but --json\n";
        }
        return command == "list" ? list(json) : stats(json);
    }
    if (command == "cut") {
        uint64_t number = 0;
        if (w.size() != 2) return "ERR cut takes one connection number (see list)\n";
        const std::string& text = w[1];
        // The whole word must be digits and must not be zero, so "12x", "-3" and "0" are refused.
        // A number too large for uint64_t makes from_chars report an error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number == 0) {
            return "ERR not a connection number: " + quoted(text) + "\n";
        }
        return cut(number);
    }
    // The command name is checked before the argument count, so "foo bar" reports the unknown
    // command.
    const bool known = command == "pause" || command == "resume" || command == "stop" ||
                       command == "start" || command == "reload" || command == "help";
    if (!known) return "ERR unknown command " + quoted(command) + " (try help)\n";
    if (w.size() > 1) return "ERR " + command + " takes no argument\n";
    if (command == "help") return kHelp;
    if (command == "pause" || command == "resume") return pauseOrResume(command == "pause");
    if (command == "stop" || command == "start") return startOrStop(command == "stop");
    return reload();
}

std::string ControlCommands::list(bool json) {
    return control_text::connections(openConnections(app_), Clock::now(), json) + "OK\n";
}

std::string ControlCommands::stats(bool json) {
    return control_text::stats(app_.uptime(), app_.trafficTotals().snapshot(app_.workerRegistry()),
                               json) +
           "OK\n";
}

std::string ControlCommands::cut(uint64_t number) {
    for (const WorkerRegistry::LiveWorker& w : openConnections(app_)) {
        // Matched by serial, the number that list shows. A failed requestStop falls through to the
        // same error as no match at all.
        if (w.serial != number) continue;
        app_.logMessage(sformat("Control socket: cut %llu ([%s] %s, port %d)",
                                static_cast<unsigned long long>(number), w.serviceName.c_str(),
                                w.clientAddressText.c_str(), w.clientPort));
        // Exactly what the connections window's forced disconnect does.
        if (app_.requestStop(number))
            return sformat("OK cut %llu\n", static_cast<unsigned long long>(number));
        break;
    }
    return sformat("ERR no open connection %llu (see list)\n",
                   static_cast<unsigned long long>(number));
}

std::string ControlCommands::pauseOrResume(bool paused) {
    const std::optional<std::string> reply = onUiThread([this, paused]() -> std::string {
        // isClosing is read inside the task on the UI thread, so a shutdown begun while the task
        // waited in the queue still turns the task away.
        if (app_.isClosing()) return kShuttingDown;
        if (app_.isPaused() == paused) return paused ? "OK already paused\n" : "OK not paused\n";
        app_.logMessage(paused ? "Control socket: pause" : "Control socket: resume");
        app_.setPaused(paused);
        return paused ? "OK paused\n" : "OK resumed\n";
    });
    return reply ? *reply : noAnswer();
}

std::string ControlCommands::startOrStop(bool stop) {
    // Waits here first while the run state is Changing. The Changing error inside the task is then
    // met only if the state changes again in between.
    if (!waitUntilSettled()) return noAnswer();
    const std::optional<std::string> reply = onUiThread([this, stop]() -> std::string {
        if (app_.isClosing()) return kShuttingDown;
        const RunState state = app_.runState();
        if (state == RunState::Changing) {
            return "ERR the listener is starting or stopping: try again\n";
        }
        const bool running = state != RunState::Stopped;
        if (stop && !running) return "OK already stopped\n";
        if (!stop && running) {
            return state == RunState::Paused ? "OK already started (paused)\n"
                                             : "OK already started\n";
        }
        app_.logMessage(stop ? "Control socket: stop" : "Control socket: start");
        // The Start/Stop button: it stops a running listener and starts one otherwise (with
        // no services, the new listener logs so and ends at once).
        app_.startStop();
        // An empty reply tells the code below to wait for the listener to reach Stopped.
        if (stop) return {};
        // startStop still runs when there are no services, but the reply is then an ERR line.
        return app_.settings().services.empty() ? "ERR no services defined\n" : "OK started\n";
    });
    if (!reply) return noAnswer();
    if (!reply->empty()) return *reply;
    // The listener first tells every connection to stop and waits for them to end.
    const Clock::time_point deadline = Clock::now() + kRunStateTimeout;
    // Polls the run state through the UI thread every 20 ms, until it is Stopped or
    // kRunStateTimeout has passed.
    for (;;) {
        const std::optional<std::string> state = onUiThread([this]() -> std::string {
            return app_.runState() == RunState::Stopped ? "stopped" : "";
        });
        if (!state) return noAnswer();
        if (!state->empty()) return "OK stopped\n";
        if (Clock::now() >= deadline) {
            return "ERR not stopped within 10 s: connections are still ending\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ControlCommands::reload() {
    const std::optional<std::string> reply = onUiThread([this]() -> std::string {
        if (app_.isClosing()) return kShuttingDown;
        std::string problem;
        // reloadSettings fills problem on failure. The text is folded onto one line so that the
        // reply stays a single ERR line.
        if (app_.reloadSettings("control socket", &problem)) return "OK reloaded\n";
        return "ERR " + oneLine(problem) + "; the settings in use stay as they are\n";
    });
    return reply ? *reply : noAnswer();
}

std::optional<std::string> ControlCommands::onUiThread(std::function<std::string()> task) {
    // Once abandoned, no task is posted at all.
    if (abandoned_.load()) return std::nullopt;
    auto call = std::make_shared<UiCall>();
    auto result = std::make_shared<std::string>();
    // The task holds call->mutex while it runs, so the waiter cannot mark it cancelled halfway
    // through. A task that starts after the cancel sees the flag and skips its work.
    view_.post([call, result, task = std::move(task)] {
        MutexLock lock(call->mutex);
        // Given up by the control thread: too late to act on it.
        if (call->cancelled) return;
        *result = task();
        call->finished = true;
        call->done.notifyAll();
    });
    const Clock::time_point deadline = Clock::now() + kUiTimeout;
    UniqueMutexLock lock(call->mutex);
    while (!call->finished) {
        if (abandoned_.load() || Clock::now() >= deadline) {
            // Set under the same lock that the task takes, so a task still in the queue will find
            // the flag and do nothing.
            call->cancelled = true;
            return std::nullopt;
        }
        // Waits in 10 ms slices so abandoned_ and the deadline are checked even when no notify
        // comes.
        call->done.waitFor(lock, std::chrono::milliseconds(10));
    }
    return *result;
}

bool ControlCommands::waitUntilSettled() {
    const Clock::time_point deadline = Clock::now() + kRunStateTimeout;
    for (;;) {
        const std::optional<std::string> changing = onUiThread([this]() -> std::string {
            return app_.runState() == RunState::Changing ? "changing" : "";
        });
        // A UI call that got no answer counts as not settled. So does a state that is still
        // Changing at the deadline.
        if (!changing) return false;
        if (changing->empty()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ControlCommands::noAnswer() const {
    // When abandoned, the reply says the program is shutting down rather than reporting a timeout.
    if (abandoned_.load()) return kShuttingDown;
    return "ERR no answer within the time allowed (the listener may be starting or stopping); "
           "try again\n";
}

namespace control_text {

std::string field(std::string_view text) {
    // "-" stands for an empty text, so every space-separated field of a list line is still
    // present.
    if (text.empty()) return "-";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Space, control bytes, DEL and backslash become \xNN. So "a b" gives "a\x20b" and the
        // line still splits into the same fields. Escaping the backslash as well keeps the escaped
        // form unambiguous.
        if (b <= 0x20 || b == 0x7F || c == '\\') {
            out += sformat("\\x%02x", b);
        } else {
            out += c;
        }
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b < 0x20) {
            out += sformat("\\u%04x", b);
            ++i;
            continue;
        }
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence passes; anything else is one replacement character.
        size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
        // Bytes F5 to FF fall into the three-byte branch above, so this sets them back to 0.
        if (b >= 0xF5) length = 0;
        // Takes the payload bits of the lead byte. When the length is 0, this value is never used.
        uint32_t code = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF.
        // For example, C3 A9 gives 0xE9 and passes as two bytes. E0 80 80 gives 0, which is below
        // 0x800, so the E0 becomes U+FFFD.
        valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\\ufffd";
            // Only the first byte is replaced. The bytes after it are examined again, each on its
            // own.
            ++i;
        }
    }
    return out + "\"";
}

std::string connections(const std::vector<WorkerRegistry::LiveWorker>& rows,
                        std::chrono::steady_clock::time_point now, bool json) {
    std::string out;
    if (json) out = "{\"connections\":[";
    bool first = true;
    for (const WorkerRegistry::LiveWorker& w : rows) {
        const auto number = static_cast<unsigned long long>(w.serial);
        const auto from = static_cast<unsigned long long>(w.bytesFromClient);
        const auto to = static_cast<unsigned long long>(w.bytesToClient);
        if (!json) {
            // Text form: one line per connection, in the order of the help text. That is the
            // number, service, client address:port, remote host:port, bytes from and to the
            // client, and duration.
            out += sformat("%llu %s %s:%d %s:%d %llu %llu %s\n", number,
                           field(w.serviceName).c_str(), field(w.clientAddressText).c_str(),
                           w.clientPort, field(w.remoteHost).c_str(), w.remotePort, from, to,
                           formatSeconds(now - w.startedAt).c_str());
            continue;
        }
        if (!first) out += ",";
        first = false;
        out += sformat(
            "{\"number\":%llu,\"service\":%s,\"type\":\"%s\",\"client_address\":%s,"
            "\"client_port\":%d,\"remote_host\":%s,\"remote_port\":%d,"
            "\"bytes_from_client\":%llu,\"bytes_to_client\":%llu,\"duration\":%s}",
            number, jsonString(w.serviceName).c_str(), w.serviceType != 0 ? "FTP Proxy" : "Tunnel",
            jsonString(w.clientAddressText).c_str(), w.clientPort, jsonString(w.remoteHost).c_str(),
            w.remotePort, from, to, formatSeconds(now - w.startedAt).c_str());
    }
    if (json) out += "]}\n";
    return out;
}

std::string stats(std::chrono::steady_clock::duration uptime,
                  const std::vector<TrafficTotals::ServiceStats>& services, bool json) {
    // The total adds up all four counters of every service. It is written after the per-service
    // entries in both forms.
    TrafficTotals::ServiceStats total;
    for (const TrafficTotals::ServiceStats& s : services) {
        total.open += s.open;
        total.served += s.served;
        total.bytesFromClient += s.bytesFromClient;
        total.bytesToClient += s.bytesToClient;
    }
    // One formatter serves both forms, so the text and the JSON carry the same four counters in
    // the same order.
    auto counts = [json](const TrafficTotals::ServiceStats& s) {
        return sformat(json ? "\"open\":%llu,\"served\":%llu,\"bytes_from_client\":%llu,"
                              "\"bytes_to_client\":%llu"
                            : "open %llu served %llu bytes_from_client %llu bytes_to_client %llu",
                       static_cast<unsigned long long>(s.open),
                       static_cast<unsigned long long>(s.served),
                       static_cast<unsigned long long>(s.bytesFromClient),
                       static_cast<unsigned long long>(s.bytesToClient));
    };
    if (!json) {
        std::string out = "uptime " + formatSeconds(uptime) + "\n";
        for (const TrafficTotals::ServiceStats& s : services) {
            out += "service " + field(s.label) + " " + counts(s) + "\n";
        }
        return out + "total " + counts(total) + "\n";
    }
    std::string out = "{\"uptime\":" + formatSeconds(uptime) + ",\"services\":[";
    for (size_t i = 0; i < services.size(); ++i) {
        if (i > 0) out += ",";
        out += "{\"service\":" + jsonString(services[i].label) + "," + counts(services[i]) + "}";
    }
    return out + "],\"total\":{" + counts(total) + "}}\n";
}

}  // namespace control_text
