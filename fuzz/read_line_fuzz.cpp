// PlainEndpoint::readLine over reads sliced by the fuzzer: every line comes out once, in
// order, without CR LF or zero bytes; what is left waits in carryText; an overlong line ends
// with lineTooLong and never grows the buffer past the cap by more than one read.
#include "scripted_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    ScriptedEndpoint ep(fdp);
    std::string lines;
    std::string line;
    for (size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < 1000000);
        int r = ep.readLine(line);
        if (r == PlainEndpoint::Line) {
            FUZZ_CHECK(line.find("\r\n") == std::string::npos);
            FUZZ_CHECK(line.find('\0') == std::string::npos);
            lines += line;
            lines += "\r\n";
            continue;
        }
        if (r == PlainEndpoint::Partial) {
            FUZZ_CHECK(ep.carryText.find("\r\n") == std::string::npos);
            FUZZ_CHECK(ep.carryText.size() <= PlainEndpoint::kMaxLine);
            continue;
        }
        if (r == PlainEndpoint::NoData) {
            if (ep.readAgain == 0) break;  // the stream has ended
            continue;
        }
        FUZZ_CHECK(r == PlainEndpoint::Failed);
        if (ep.lineTooLong) {
            FUZZ_CHECK(ep.carryText.size() > PlainEndpoint::kMaxLine);
            FUZZ_CHECK(ep.carryText.size() <= PlainEndpoint::kMaxLine + sizeof ep.lineBuffer);
            FUZZ_CHECK(ep.carryText.find("\r\n") == std::string::npos);
        }
        break;
    }
    // Nothing lost, nothing reordered, nothing invented.
    FUZZ_CHECK(lines + ep.carryText == asLineText(ep.handedOut));
    return 0;
}
