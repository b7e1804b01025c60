// forwardTranscript: every CR LF-terminated line of the text reaches the client as one
// "<code>- <line>\r\n" write, in order; text after the last CR LF is not sent.
#include "scripted_endpoint.h"
#include "session/ftp_control_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int code = fdp.ConsumeIntegral<int>();
    const std::string text = fdp.ConsumeRemainingBytesAsString();
    FuzzedDataProvider none(nullptr, 0);
    ScriptedEndpoint client(none);
    forwardTranscript(client, text, code);

    const std::string prefix = std::to_string(code) + "- ";
    std::string rebuilt;
    for (const std::string& w : client.writes) {
        FUZZ_CHECK(w.size() >= prefix.size() + 2);
        FUZZ_CHECK(w.compare(0, prefix.size(), prefix) == 0);
        FUZZ_CHECK(w.compare(w.size() - 2, 2, "\r\n") == 0);
        std::string line = w.substr(prefix.size(), w.size() - prefix.size() - 2);
        FUZZ_CHECK(line.find("\r\n") == std::string::npos);
        rebuilt += line + "\r\n";
    }
    size_t lastEnd = text.rfind("\r\n");
    std::string sendable =
        lastEnd == std::string::npos ? std::string() : text.substr(0, lastEnd + 2);
    FUZZ_CHECK(rebuilt == sendable);
    return 0;
}
