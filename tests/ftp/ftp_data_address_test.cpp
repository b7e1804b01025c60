// The address texts of data connections: what Vornel takes from servers' passive replies and
// clients' PORT and EPRT commands, and the replies it writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "session/ftp_data_address.h"

namespace {

TEST(FtpDataAddress, PassiveRepliesGiveTheirPortOnly) {
    // In 227 replies, with or without parentheses, the last two of six numbers give the port as
    // high × 256 + low, e.g. 195,80 is 50000. Five numbers, a number above 255, or port 0 are
    // refused. 229 replies accept any delimiter as (|||port|), but refuse port 0 or 65536, a field
    // between the first delimiters, a missing closing delimiter, or non-digits.
    const struct {
        const char* reply;
        int port;  // 0: not accepted
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,4,1).", 1025},
        // Another host in the reply: only the port counts.
        {"227 Entering Passive Mode (192,0,2,1,195,80)", 50000},
        {"227 Entering Passive Mode 127,0,0,1,4,1", 1025},
        {"227 =127,0,0,1,255,255", 65535},
        {"227 Entering Passive Mode (127,0,0,1,4).", 0},
        {"227 Entering Passive Mode (127,0,0,1,256,1).", 0},
        {"227 Entering Passive Mode (127,0,0,1,0,0).", 0},
        {"227 Entering Passive Mode (1270,0,0,1,4,1).", 0},
        {"227 Entering Passive Mode.", 0},
        {"227", 0},
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 Entering Extended Passive Mode (!!!6446!).", 6446},
        {"229 Entering Extended Passive Mode (|||0|)", 0},
        {"229 Entering Extended Passive Mode (|||65536|)", 0},
        {"229 Entering Extended Passive Mode (||1|6446|)", 0},
        {"229 Entering Extended Passive Mode (|||6446)", 0},
        {"229 Entering Extended Passive Mode (|||64x6|)", 0},
        {"229 Entering Extended Passive Mode", 0},
    };
    for (const auto& c : cases) {
        int port = -1;
        const std::string reply = c.reply;
        // Replies starting with "229" go to the extended parser, every other one to the plain
        // parser.
        const bool parsed = reply.rfind("229", 0) == 0 ? parseExtendedPassiveReply(reply, port)
                                                       : parsePassiveReply(reply, port);
        EXPECT_EQ(parsed, c.port != 0) << c.reply;
        if (parsed) {
            EXPECT_EQ(port, c.port) << c.reply;
        }
    }
}

struct ArgumentCase {
    const char* argument;
    const char* address;  // null: not accepted
    int port;
};

std::string text(const sockaddr_in& a) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(FtpDataAddress, PortArguments) {
    // Surrounding blanks are accepted. Five or seven numbers, a negative or trailing character,
    // port 0, or an empty argument are refused.
    const ArgumentCase cases[] = {
        {"127,0,0,1,4,1", "127.0.0.1", 1025}, {" 10,1,2,3,0,21 ", "10.1.2.3", 21},
        {"127,0,0,1,4", nullptr, 0},          {"127,0,0,1,4,1,5", nullptr, 0},
        {"127,0,0,-1,4,1", nullptr, 0},       {"127,0,0,1,4,1x", nullptr, 0},
        {"127,0,0,1,0,0", nullptr, 0},        {"", nullptr, 0},
    };
    for (const ArgumentCase& c : cases) {
        sockaddr_in address{};
        const bool parsed = parsePortArgument(c.argument, address);
        EXPECT_EQ(parsed, c.address != nullptr) << c.argument;
        if (parsed) {
            EXPECT_EQ(text(address), std::string(c.address) + ":" + std::to_string(c.port));
        }
    }
}

TEST(FtpDataAddress, EprtArguments) {
    const struct {
        const char* argument;
        // Family 1 with a dotted address and nonzero port, between four matching delimiters, is
        // Valid. Family 2 is OtherFamily, and any other defect is Malformed.
        EprtArgument result;
        const char* address;
    } cases[] = {
        {"|1|132.235.1.2|6275|", EprtArgument::Valid, "132.235.1.2:6275"},
        {"!1!127.0.0.1!1025!", EprtArgument::Valid, "127.0.0.1:1025"},
        {"|2|::1|1025|", EprtArgument::OtherFamily, nullptr},
        {"|3|x|1025|", EprtArgument::Malformed, nullptr},
        {"|1|127.0.0.1|1025", EprtArgument::Malformed, nullptr},
        {"|1|127.0.0.256|1025|", EprtArgument::Malformed, nullptr},
        {"|1|127.0.0.1|0|", EprtArgument::Malformed, nullptr},
        {"|1|127.0.0.1|1025|x", EprtArgument::Malformed, nullptr},
        {"127.0.0.1 1025", EprtArgument::Malformed, nullptr},
        {"", EprtArgument::Malformed, nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_in address{};
        EXPECT_EQ(parseEprtArgument(c.argument, address), c.result) << c.argument;
        // The address is compared only on Valid rows.
        if (c.address != nullptr) {
            EXPECT_EQ(text(address), c.address) << c.argument;
        }
    }
}

TEST(FtpDataAddress, RepliesNameVornelsAddressAndPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.7.20", &address.sin_addr);
    address.sin_port = htons(50001);
    // 50001 = 195 × 256 + 81, so the 227 reply ends its numbers with 195,81, and both replies end
    // in CR LF.
    EXPECT_EQ(passiveReply(address), "227 Entering Passive Mode (192,168,7,20,195,81).\r\n");
    EXPECT_EQ(extendedPassiveReply(50001), "229 Entering Extended Passive Mode (|||50001|)\r\n");
}

}  // namespace
