// The "USER name@host:port" argument: user name, host and port as the proxy reads them.
#include <gtest/gtest.h>

#include "session/ftp_proxy.h"

namespace {

// One parse case. For invalid rows the user, host and port fields are never compared, because the
// test returns after the validity check.
struct UserCase {
    const char* name;
    const char* argument;  // the text after "USER"
    bool valid;
    const char* user;
    const char* host;
    int port;
};

void PrintTo(const UserCase& row, std::ostream* os) {
    *os << row.name;
}

// From these rows: the last '@' splits user from host. The host ends at its last blank, or at its
// last colon if there is no blank, but not at a separator that is the host's first character. So
// "host:21 2121" gives host "host:21" and port 2121, and "host:2121 " gives host "host:2121" with
// an empty port, read as 0. The port's leading digits are read with no range check, and no digits
// give 0. Any control byte, including DEL, makes the argument invalid, while bytes 0x80 and above
// stay.
const UserCase kUserCases[] = {
    {"ColonPort", " alice@ftp.example.com:2121", true, "alice", "ftp.example.com", 2121},
    {"BlankPort", " alice@ftp.example.com 2121", true, "alice", "ftp.example.com", 2121},
    {"NoPortMeansTwentyOne", " alice@ftp.example.com", true, "alice", "ftp.example.com", 21},
    {"SeveralAtSignsUserKeepsAllButLast", " a@b@c@host:990", true, "a@b@c", "host", 990},
    {"AtSignFirstIsRefused", " @host:21", false, "", "", 21},
    {"AtSignFirstAfterBlanksIsRefused", " \t  @host:21", false, "", "", 21},
    {"NoAtSignIsRefused", " alice", false, "", "", 21},
    {"EmptyArgumentIsRefused", "", false, "", "", 21},
    {"ColonAtTheEndGivesPortZero", " alice@host:", true, "alice", "host", 0},
    {"BlankAfterPortIsTheSeparator", " alice@host:2121 ", true, "alice", "host:2121", 0},
    {"LastBlankWinsOverColon", " alice@host:21 2121", true, "alice", "host:21", 2121},
    {"LeadingWhiteSpaceDropped", " \t\v\f\r\n alice@host:2121", true, "alice", "host", 2121},
    {"NoBlankBeforeTheUserNeeded", "alice@host", true, "alice", "host", 21},
    {"ColonFirstInHostStaysInHost", " alice@:host", true, "alice", ":host", 21},
    {"ColonFirstIsTheOnlySeparatorCandidate", " alice@:2121", true, "alice", ":2121", 21},
    {"BlankFirstInHostFallsBackToColon", " alice@ host:2121", true, "alice", " host", 2121},
    {"BlankFirstInHostWithoutColon", " alice@ host", true, "alice", " host", 21},
    {"PortWithoutDigitsIsZero", " alice@host:ftp", true, "alice", "host", 0},
    {"PortStopsAtFirstNonDigit", " alice@host:21abc", true, "alice", "host", 21},
    {"PortHasNoRangeCheck", " alice@host:70000", true, "alice", "host", 70000},
    {"BlanksInsideUserNameStay", " a b@host", true, "a b", "host", 21},
    {"EmptyHost", " alice@", true, "alice", "", 21},
    {"TrailingTextAfterHostStaysWithPort", " alice@host 21 ", true, "alice", "host 21", 0},
    {"Utf8UserName", " \xc3\xa9l\xc3\xa8ve@h\xc3\xb4te:2121", true, "\xc3\xa9l\xc3\xa8ve",
     "h\xc3\xb4te", 2121},
    // A control byte anywhere after the leading white space could end the command early at a
    // server that ends lines at a bare LF or CR: refused, never forwarded.
    {"LineFeedInUserNameIsRefused", " anonymous\nDELE important.txt@127.0.0.1:2121", false, "", "",
     21},
    {"CarriageReturnInUserNameIsRefused", " anonymous\rDELE x@host", false, "", "", 21},
    {"LineFeedInHostIsRefused", " alice@host\nDELE x:21", false, "", "", 21},
    {"TabInsideIsRefused", " al\tice@host", false, "", "", 21},
    {"EscapeIsRefused", " \x1b[2Jalice@host", false, "", "", 21},
    {"DeleteIsRefused", " alice\x7f@host", false, "", "", 21},
    {"ControlByteAtTheEndIsRefused", " alice@host:21\x01", false, "", "", 21},
    {"Latin1HighBytesStay", " \xe9l\xe8ve@host", true, "\xe9l\xe8ve", "host", 21},
};

class UserArgumentTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(UserArgumentTest, SplitsIntoUserHostAndPort) {
    const UserCase& c = GetParam();
    UserArgument parsed = parseUserArgument(c.argument);
    ASSERT_EQ(parsed.valid, c.valid);
    // Invalid rows are checked for validity only.
    if (!c.valid) return;
    EXPECT_EQ(parsed.userName, c.user);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
}

TEST(UserArgument, NulByteIsRefused) {
    // The explicit length 18 keeps the embedded NUL and the text after it. A plain literal would
    // end the string at the NUL.
    EXPECT_FALSE(parseUserArgument(std::string(" alice\0DELE x@host", 18)).valid);
}

INSTANTIATE_TEST_SUITE_P(Table, UserArgumentTest, ::testing::ValuesIn(kUserCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
