// vornel-bench: the load tool of Vornel's side-by-side benchmark (bench/run.sh drives it).
//
//   vornel-bench backend --plain PORT [--tls PORT:PEM]... [--threads N] [--tickets]
//                        [--max-seconds S]
//   vornel-bench bulk --port P [--tls] --dir up|down --bytes N
//   vornel-bench rate --port P [--tls] [--clients 16] [--seconds S]
//   vornel-bench pingpong --port P [--tls] [--seconds S]
//   vornel-bench idle --port P [--tls] --conns N --pid PID [--settle S] [--window S]
//                     [--bulk BYTES]
//   vornel-bench report RESULTS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend.h"
#include "idle_probe.h"
#include "load_clients.h"
#include "net_util.h"
#include "report.h"

namespace {

// Prints the synopsis to stderr and returns 2, the exit code for every bad command line.
int usage() {
    std::fputs(
        "usage: vornel-bench backend|bulk|rate|pingpong|idle|report [options]\n"
        "  backend --plain PORT [--tls PORT:PEM]... [--threads N] [--tickets] [--max-seconds S]\n"
        "  bulk --port P [--tls] --dir up|down --bytes N\n"
        "  rate --port P [--tls] [--clients N] [--seconds S]\n"
        "  pingpong --port P [--tls] [--seconds S]\n"
        "  idle --port P [--tls] --conns N --pid PID [--settle S] [--window S]\n"
        "       [--bulk BYTES]\n"
        "  report RESULTS\n",
        stderr);
    return 2;
}

// Options as "--name value" pairs and "--flag" switches.
class Args {
  public:
    // Skips argv[0] and the command. A following word becomes the option's value unless it starts
    // with "--", so "--tls 8443:a.pem" takes a value while "--tls --port 1" leaves tls empty and
    // sets port to 1.
    Args(int argc, char** argv) {
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            // Words not starting with "--" and not taken as a value are positional, such as the
            // report's results file.
            if (a.rfind("--", 0) != 0) {
                positional_.push_back(a);
                continue;
            }
            std::string value;
            if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
            pairs_.push_back({a.substr(2), value});
        }
    }
    // True for a switch given without a value as well as for an option with one.
    bool has(const std::string& name) const {
        for (const auto& p : pairs_) {
            if (p.first == name) return true;
        }
        return false;
    }
    // The first occurrence wins when an option repeats; all() returns every value, as for repeated
    // --tls.
    std::string get(const std::string& name, const std::string& fallback = "") const {
        for (const auto& p : pairs_) {
            if (p.first == name) return p.second;
        }
        return fallback;
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& p : pairs_) {
            if (p.first == name) out.push_back(p.second);
        }
        return out;
    }
    // An absent option or one with no value gives fallback; a non-numeric value becomes 0 through
    // atof.
    double number(const std::string& name, double fallback) const {
        std::string v = get(name);
        return v.empty() ? fallback : std::atof(v.c_str());
    }
    const std::vector<std::string>& positional() const { return positional_; }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::vector<std::string> positional_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Ignored so client writes to a closed connection report failure instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    bench::raiseFileLimit();
    const std::string command = argv[1];
    const Args args(argc, argv);
    if (command == "backend") {
        bench::BackendOptions o;
        // A --plain port carries an empty PEM path, which the backend serves without TLS.
        if (args.has("plain")) o.ports.push_back({std::atoi(args.get("plain").c_str()), ""});
        for (const std::string& entry : args.all("tls")) {
            // Splits at the first colon: "8443:certs/a.pem" gives port 8443 and path
            // "certs/a.pem".
            size_t colon = entry.find(':');
            if (colon == std::string::npos) return usage();
            o.ports.push_back({std::atoi(entry.substr(0, colon).c_str()), entry.substr(colon + 1)});
        }
        o.threads = static_cast<int>(args.number("threads", 2));
        o.tickets = args.has("tickets");
        o.maxSeconds = static_cast<int>(args.number("max-seconds", 1800));
        // At least one port, plain or TLS, is required.
        if (o.ports.empty()) return usage();
        return bench::runBackend(o);
    }
    if (command == "report") {
        if (args.positional().empty()) return usage();
        return bench::printReport(args.positional()[0]);
    }
    // Every remaining command needs a positive --port, checked before the command is matched.
    bench::ClientOptions c;
    c.port = std::atoi(args.get("port").c_str());
    c.tls = args.has("tls");
    c.seconds = args.number("seconds", 1.0);
    if (c.port <= 0) return usage();
    if (command == "bulk") {
        const std::string dir = args.get("dir");
        if (dir != "up" && dir != "down") return usage();
        // A missing --bytes makes a zero-byte request.
        auto bytes =
            static_cast<uint64_t>(std::strtoull(args.get("bytes", "0").c_str(), nullptr, 10));
        return bench::runBulk(c, dir == "up" ? 'U' : 'D', bytes);
    }
    if (command == "rate") return bench::runRate(c, static_cast<int>(args.number("clients", 16)));
    if (command == "pingpong") return bench::runPingPong(c);
    if (command == "idle") {
        bench::IdleOptions o;
        o.port = c.port;
        o.tls = c.tls;
        o.connections = static_cast<int>(args.number("conns", 500));
        // Parsed through number(), so the pid passes through a double; a missing or zero value is
        // rejected below.
        o.pid = static_cast<pid_t>(args.number("pid", 0));
        o.settleSeconds = args.number("settle", 1.0);
        o.windowSeconds = args.number("window", 3.0);
        o.bulkBytes = static_cast<long>(args.number("bulk", 0));
        if (o.pid <= 0) return usage();
        return bench::runIdle(o);
    }
    // An unknown command gets the usage text.
    return usage();
}
