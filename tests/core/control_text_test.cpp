// The texts of the control socket's replies: fields that split on blanks whatever a label
// holds, JSON that stays valid for any bytes, the exact lines of list and stats, and the
// durations they and the traffic line show.
#include <gtest/gtest.h>

#include <chrono>

#include "app/control_commands.h"
#include "log/format.h"

using namespace std::chrono_literals;

TEST(ControlText, FieldsAndJsonStringsHoldAnyLabel) {
    const struct {
        std::string text;
        std::string field;
        std::string json;
    } cases[] = {
        {"web", "web", "\"web\""},
        {"", "-", "\"\""},
        {"my service", "my\\x20service", "\"my service\""},
        {"tab\there\\", "tab\\x09here\\x5c", "\"tab\\u0009here\\\\\""},
        {"say \"hi\"", "say\\x20\"hi\"", "\"say \\\"hi\\\"\""},
        {"接続", "接続", "\"接続\""},
        {"del\x7f", "del\\x7f", "\"del\x7f\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        {"a\x80z", "a\x80z", "\"a\\ufffdz\""},
        {"\xe6\x8e", "\xe6\x8e", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_text::field(c.text), c.field) << c.text;
        EXPECT_EQ(control_text::jsonString(c.text), c.json) << c.text;
    }
}

TEST(ControlText, ListAndStatsLines) {
    const auto now = std::chrono::steady_clock::now();
    // The first row started 2500 ms before now, so its duration prints as 2.500. The second row
    // has an empty remote host, which the text form shows as "-" and JSON shows as "".
    const std::vector<WorkerRegistry::LiveWorker> rows = {
        {0, "web in", "127.0.0.1", 50000, "backend", 443, 0, 7, 1536, 3072, now - 2500ms, false},
        {3, "ftp", "10.0.0.2", 40000, "", 0, 1, 12, 0, 0, now, false}};
    // Each text row has the number, the escaped service, client host:port, remote host:port, bytes
    // from and to the client, and the seconds. Every row ends in a newline.
    EXPECT_EQ(control_text::connections(rows, now, false),
              "7 web\\x20in 127.0.0.1:50000 backend:443 1536 3072 2.500\n"
              "12 ftp 10.0.0.2:40000 -:0 0 0 0.000\n");
    // The two rows differ in type, and JSON names that type "Tunnel" or "FTP Proxy". JSON also
    // keeps the service unescaped, with its blank.
    EXPECT_EQ(control_text::connections(rows, now, true),
              "{\"connections\":[{\"number\":7,\"service\":\"web in\",\"type\":\"Tunnel\","
              "\"client_address\":\"127.0.0.1\",\"client_port\":50000,\"remote_host\":\"backend\","
              "\"remote_port\":443,\"bytes_from_client\":1536,\"bytes_to_client\":3072,"
              "\"duration\":2.500},{\"number\":12,\"service\":\"ftp\",\"type\":\"FTP Proxy\","
              "\"client_address\":\"10.0.0.2\",\"client_port\":40000,\"remote_host\":\"\","
              "\"remote_port\":0,\"bytes_from_client\":0,\"bytes_to_client\":0,"
              "\"duration\":0.000}]}\n");
    // With no connections the text reply is empty, but JSON still gives an object holding an empty
    // array.
    EXPECT_EQ(control_text::connections({}, now, false), "");
    EXPECT_EQ(control_text::connections({}, now, true), "{\"connections\":[]}\n");

    // The largest 64-bit count must print in full. The total line sums the services, and the idle
    // service adds zeros.
    const std::vector<TrafficTotals::ServiceStats> services = {
        {"web in", 1, 5, 18446744073709551615ull, 20}, {"idle", 0, 0, 0, 0}};
    EXPECT_EQ(control_text::stats(61500ms, services, false),
              "uptime 61.500\n"
              "service web\\x20in open 1 served 5 bytes_from_client 18446744073709551615 "
              "bytes_to_client 20\n"
              "service idle open 0 served 0 bytes_from_client 0 bytes_to_client 0\n"
              "total open 1 served 5 bytes_from_client 18446744073709551615 bytes_to_client 20\n");
    // With no services the total is still written, all zeros, and 1 ms shows as 0.001.
    EXPECT_EQ(control_text::stats(1ms, {}, true),
              "{\"uptime\":0.001,\"services\":[],\"total\":{\"open\":0,\"served\":0,"
              "\"bytes_from_client\":0,\"bytes_to_client\":0}}\n");
}

// Durations in the traffic line and the replies: integers, whatever the numeric locale.
TEST(ControlText, SecondsHaveThreeDecimalsRoundedToTheMillisecond) {
    // 1499 us rounds down to 0.001, and 999999 us rounds up, carrying into the seconds as 1.000. A
    // negative duration is clamped to 0.000, and 400 days print as plain digits with no exponent.
    const struct {
        std::chrono::steady_clock::duration d;
        const char* text;
    } cases[] = {{0ms, "0.000"},
                 {1499us, "0.001"},
                 {999999us, "1.000"},
                 {2500ms, "2.500"},
                 {3600001ms, "3600.001"},
                 {-5ms, "0.000"},
                 {86400s * 400, "34560000.000"}};
    for (const auto& c : cases) EXPECT_EQ(formatSeconds(c.d), c.text) << c.text;
}
