#pragma once

#include <string>

// Turns the raw results of one run into the table: medians per test and contender, the
// ratios Vornel / best peer and Vornel / haproxy, the negotiated TLS per mode, and the
// check of Vornel's performance targets (which live here and nowhere else).
//
// Input lines, tab-separated:
//   R<round> <test> <unit> <+|-> <contender> <value>     (+: higher is better)
//   tls <test> <contender> <client side> <backend side>
namespace bench {

int printReport(const std::string& resultsFile);

}  // namespace bench
