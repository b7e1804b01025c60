/*
 * Reads one run's tab-separated results and prints three sections: a median table, the negotiated
 * TLS texts, and a check of performance targets. "R" lines with six fields collect values per test
 * and contender, and "tls" lines with five fields collect text. The vectors order and tlsOrder
 * keep tests in first-seen order, because the maps would list them alphabetically. The table pass
 * computes each median and stores it in medians, which the later targets pass reads, so the table
 * must be printed first. The function returns 1 only when the file cannot be opened, and 0
 * otherwise.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace bench {
namespace {

const std::vector<std::string> kContenders = {"vornel", "socat", "stunnel", "haproxy"};

// unit and higherBetter are overwritten by each later line for the same test, so the last line
// seen for a test decides them.
struct Row {
    std::string unit;
    bool higherBetter = true;
    std::map<std::string, std::vector<double>> values;  // per contender, one per round
};

// Takes a copy so sorting leaves the caller's round order intact; with an even count the two
// middle values are averaged, e.g. {1,3,5,7} gives 4. Callers never pass an empty vector.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// A trailing tab yields no final empty field, so "a\tb\t" gives two fields, while empty fields in
// the middle of a line are kept.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) fields.push_back(f);
    return fields;
}

// "bulk.in.up" -> "bulk TLS-in up (client->backend)".
std::string describe(const std::string& test) {
    // Parts not in the list pass through unchanged; parts are joined with single spaces.
    std::stringstream in(test);
    std::string part, out;
    while (std::getline(in, part, '.')) {
        if (part == "in")
            part = "TLS-in";
        else if (part == "out")
            part = "TLS-out";
        else if (part == "both")
            part = "TLS-both";
        else if (part == "up")
            part = "up (c->b)";
        else if (part == "down")
            part = "down (b->c)";
        else if (part == "rsa")
            part = "RSA-2048";
        else if (part == "ec")
            part = "P-256";
        else if (part == "rssbulk")
            part = "rss after bulk";
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

// Precision shrinks as magnitude grows: 1234.6 gives "1235", 12.345 gives "12.3", and 0.456 gives
// "0.46"; negative values take the two-decimal form.
std::string formatValue(double v) {
    char text[32];
    if (v >= 1000)
        std::snprintf(text, sizeof text, "%.0f", v);
    else if (v >= 10)
        std::snprintf(text, sizeof text, "%.1f", v);
    else
        std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    // rfind starting at position 0 can match only at the very start of the string.
    return s.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// met is decided when the target is built, so the printing loop only counts and lists.
struct Target {
    std::string what;
    double measured;  // the ratio (or the absolute value for absolute targets)
    std::string rule;
    bool met;
};

}  // namespace

int printReport(const std::string& resultsFile) {
    std::ifstream in(resultsFile);
    if (!in) {
        std::fprintf(stderr, "report: cannot read %s\n", resultsFile.c_str());
        return 1;
    }
    std::vector<std::string> order;
    std::map<std::string, Row> rows;
    std::map<std::string, std::map<std::string, std::string>> tls;  // test -> contender -> text
    std::vector<std::string> tlsOrder;
    int rounds = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line);
        if (f.size() == 5 && f[0] == "tls") {
            if (tls.find(f[1]) == tls.end()) tlsOrder.push_back(f[1]);
            // A later tls line for the same test and contender replaces the stored text.
            tls[f[1]][f[2]] = f[3] + " | backend " + f[4];
            continue;
        }
        // Lines of any other shape are skipped silently; "R3" gives round 3, and rounds holds the
        // highest number seen, not the count of rounds.
        if (f.size() != 6 || f[0].empty() || f[0][0] != 'R') continue;
        rounds = std::max(rounds, std::atoi(f[0].c_str() + 1));
        if (rows.find(f[1]) == rows.end()) order.push_back(f[1]);
        Row& r = rows[f[1]];
        r.unit = f[2];
        r.higherBetter = f[3] == "+";
        // atof yields 0 for text that is not a number.
        r.values[f[4]].push_back(std::atof(f[5].c_str()));
    }

    std::printf("Medians of %d round(s), all contenders interleaved in the same run.\n", rounds);
    std::printf(
        "Ratios: Vornel / best peer and Vornel / haproxy; for rows marked (lower) a\n"
        "smaller value is better and a ratio below 1 means Vornel uses less.\n\n");
    std::printf("%-34s %-14s %9s %9s %9s %9s %8s %8s\n", "test", "unit", "vornel", "socat",
                "stunnel", "haproxy", "V/best", "V/hapx");
    std::map<std::string, std::map<std::string, double>> medians;
    for (const std::string& test : order) {
        const Row& r = rows[test];
        std::printf("%-34s %-14s", describe(test).c_str(),
                    (r.unit + (r.higherBetter ? "" : " (lower)")).c_str());
        for (const std::string& c : kContenders) {
            auto it = r.values.find(c);
            if (it == r.values.end() || it->second.empty()) {
                std::printf(" %9s", "-");
                continue;
            }
            double m = median(it->second);
            medians[test][c] = m;
            std::printf(" %9s", formatValue(m).c_str());
        }
        // This creates an empty entry for a test that has no values, so the targets pass can still
        // index it.
        auto& m = medians[test];
        double best = NAN;
        for (const auto& [c, v] : m) {
            if (c == "vornel") continue;
            // Starting from NaN lets the first peer seen become best; after that, the direction of
            // the row decides whether a larger or smaller value wins.
            if (std::isnan(best) || (r.higherBetter ? v > best : v < best)) best = v;
        }
        auto ratio = [&](double peer) {
            // "-" is printed when Vornel has no median, the peer is missing, or the peer is 0;
            // e.g. Vornel 900 against haproxy 1000 prints "0.90x".
            if (m.count("vornel") == 0 || std::isnan(peer) || peer == 0) return std::string("-");
            char text[16];
            std::snprintf(text, sizeof text, "%.2fx", m["vornel"] / peer);
            return std::string(text);
        };
        std::printf(" %8s %8s\n", ratio(best).c_str(),
                    ratio(m.count("haproxy") ? m["haproxy"] : NAN).c_str());
    }

    if (!tlsOrder.empty()) {
        std::printf("\nNegotiated TLS (client side | backend side), first round:\n");
        for (const std::string& test : tlsOrder) {
            for (const std::string& c : kContenders) {
                auto it = tls[test].find(c);
                if (it == tls[test].end()) continue;
                std::printf("  %-24s %-8s %s\n", describe(test).c_str(), c.c_str(),
                            it->second.c_str());
            }
        }
    }

    // Vornel's targets, as ratios taken in this run.
    std::vector<Target> targets;
    for (const std::string& test : order) {
        auto& m = medians[test];
        if (m.count("vornel") == 0) continue;
        const double v = m["vornel"];
        // A missing peer gives NaN, which makes the ratio NaN, and add then drops that target.
        auto peer = [&](const char* c) { return m.count(c) ? m[c] : NAN; };
        auto add = [&](const std::string& rule, double ratio, double threshold, bool atLeast) {
            if (std::isnan(ratio)) return;
            targets.push_back(
                {describe(test), ratio, rule, atLeast ? ratio >= threshold : ratio <= threshold});
        };
        // Prefix checks run from specific to general, so "bulk.plain." and "rate.plain" are
        // matched before the general "bulk." and "rate." branches.
        if (startsWith(test, "bulk.plain.")) {
            add(">= 1.0x haproxy", v / peer("haproxy"), 1.0, true);
        } else if (startsWith(test, "bulk.")) {
            double best = std::fmax(peer("stunnel"), peer("haproxy"));  // fmax skips NaN
            add(">= 1.0x best of stunnel, haproxy", v / best, 1.0, true);
        } else if (test == "rate.plain") {
            add(">= 0.8x haproxy", v / peer("haproxy"), 0.8, true);
        } else if (startsWith(test, "rate.")) {
            add(">= 1.0x haproxy", v / peer("haproxy"), 1.0, true);
        } else if (startsWith(test, "pingpong.")) {
            double best = NAN;
            for (const auto& [c, x] : m) {
                // Here the best peer is always the largest value, whatever the row's direction.
                if (c != "vornel") best = std::fmax(best, x);
            }
            add(">= 1.0x best peer", v / best, 1.0, true);
        } else if (startsWith(test, "idle.") && endsWith(test, ".rssbulk")) {
            // Against Vornel's own figure for the same connections before the transfer.
            auto before = medians.find(test.substr(0, test.size() - 4));
            if (before != medians.end() && before->second.count("vornel") != 0) {
                add("<= 1.2x the same before the transfer", v / before->second["vornel"], 1.2,
                    false);
            }
        } else if (startsWith(test, "idle.in.") && endsWith(test, ".rss")) {
            add("<= 1.0x stunnel", v / peer("stunnel"), 1.0, false);
        } else if (startsWith(test, "idle.") && endsWith(test, ".2000.cpu")) {
            // This target is absolute: measured holds the value itself rather than a ratio.
            targets.push_back({describe(test), v, "< 1% of a core (absolute)", v < 1.0});
        }
    }
    if (!targets.empty()) {
        int met = 0;
        std::printf("\nTargets:\n");
        for (const Target& t : targets) {
            met += t.met ? 1 : 0;
            std::printf("  %-4s %-34s %7.2f  %s\n", t.met ? "met" : "MISS", t.what.c_str(),
                        t.measured, t.rule.c_str());
        }
        std::printf("  %d of %zu met\n", met, targets.size());
    }
    return 0;
}

}  // namespace bench
