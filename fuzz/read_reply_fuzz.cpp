// FtpControlLink::readReply over server output sliced by the fuzzer, with would-block
// results and stop requests in between: every reply it accepts ends in a line whose fourth
// character is a blank, the transcript stays within its cap and holds what was read, and the
// commands sent are recorded with the password hidden.
#include "scripted_endpoint.h"
#include "session/ftp_control_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool clearBetweenReplies = fdp.ConsumeBool();
    const std::string command = fdp.ConsumeRandomLengthString(64);
    StopFlag stop;
    auto endpoint = std::make_unique<ScriptedEndpoint>(fdp, &stop);
    ScriptedEndpoint& script = *endpoint;
    FtpControlLink link(std::move(endpoint), stop);

    link.sendCommand(command);
    FUZZ_CHECK(script.writes.size() == 1 && script.writes[0] == command + "\r\n");
    if (command.compare(0, 5, "PASS ") == 0) {
        FUZZ_CHECK(link.transcript == "COMMAND > PASS <censored>\r\n");
    } else {
        FUZZ_CHECK(link.transcript == "COMMAND >" + command + "\r\n");
    }
    std::string recorded = link.transcript;

    for (int replies = 0; replies < 100000; ++replies) {
        bool ok = link.readReply();
        FUZZ_CHECK(link.transcript.size() <= FtpControlLink::kMaxTranscript + recorded.size());
        if (!ok) break;
        FUZZ_CHECK(link.lastReplyLine.size() >= 4);
        FUZZ_CHECK(link.lastReplyLine[3] == ' ');
        FUZZ_CHECK(link.lastReplyLine.find("\r\n") == std::string::npos);
        // The transcript ends with the final line, and every line in it is CR LF-terminated.
        const std::string tail = link.lastReplyLine + "\r\n";
        FUZZ_CHECK(link.transcript.size() >= tail.size());
        FUZZ_CHECK(
            link.transcript.compare(link.transcript.size() - tail.size(), tail.size(), tail) == 0);
        if (clearBetweenReplies) {
            link.clearReplies();
            FUZZ_CHECK(link.transcript.empty() && link.lastReplyLine.empty());
            recorded.clear();
        }
    }
    // The reply lines in the transcript are what was read, in order (a line read just as a
    // stop arrives, or past the cap, is dropped, so they are a prefix of it).
    if (!clearBetweenReplies) {
        const std::string lines = link.transcript.substr(recorded.size());
        const std::string read = asLineText(script.handedOut);
        FUZZ_CHECK(read.compare(0, lines.size(), lines) == 0);
        // Unless a stop came or the cap could have been reached, nothing was dropped.
        if (stop.load() == 0 && script.exhausted() &&
            recorded.size() + read.size() <= FtpControlLink::kMaxTranscript) {
            FUZZ_CHECK(lines + link.endpoint->carryText == read);
        }
    }
    return 0;
}
