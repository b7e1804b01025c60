// The settings file reader: any text parses and loads into Settings without crash or hang;
// an unchanged file is written back line for line; writes are read back as written; and the
// section index that the writes keep up to date
// answers like one built afresh from the same lines.
#include <fuzzer/FuzzedDataProvider.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/ini_file.h"
#include "config/settings.h"
#include "fuzz_check.h"

namespace {

const char* const kSections[] = {"main",      "MAIN", "Service-0", "service-1",
                                 "Service-2", "x",    " main",     "a]b"};
const char* const kKeys[] = {"count", "label", "inport", "type", "certfile", "K", "=", ""};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// What a value reads back as once written: line breaks become blanks, outer blanks go, and
// one pair of surrounding quotes goes.
std::string readBackForm(std::string v) {
    for (char& c : v) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!v.empty() && isBlank(v.front())) v.erase(0, 1);
    while (!v.empty() && isBlank(v.back())) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IniFile ini;
    FUZZ_CHECK(ini.parse(text));
    // Unchanged, the file is written back line for line (CR LF becoming LF).
    std::string asRead;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        asRead.append(line);
        asRead += '\n';
        start = end + 1;
    }
    FUZZ_CHECK(ini.text() == asRead);

    Settings settings;
    SettingsStore::load(settings, ini);
    FUZZ_CHECK(settings.services.size() <= static_cast<size_t>(SettingsStore::kMaxServices));
    for (const ServiceDefinition& s : settings.services) {
        if (s.type == FtpProxy) FUZZ_CHECK(s.outhost.empty() && s.outport == 0);
    }

    // Writes chosen by the input's last bytes.
    FuzzedDataProvider fdp(data, size);
    const int operations = fdp.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < operations; ++i) {
        const char* section = fdp.PickValueInArray(kSections);
        const char* key = fdp.PickValueInArray(kKeys);
        switch (fdp.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                std::string value = fdp.ConsumeRandomLengthString(40);
                ini.setString(section, key, value);
                std::string back;
                // A key that cannot be told from a comment, a header or another key is not
                // promised to read back.
                std::string k(key);
                if (!k.empty() && k != "=" && std::string(section).find(']') == std::string::npos &&
                    std::string(section).front() != ' ') {
                    FUZZ_CHECK(ini.getString(section, key, back));
                    FUZZ_CHECK(back == readBackForm(value));
                }
                break;
            }
            case 1: {
                int value = fdp.ConsumeIntegral<int>();
                ini.setInt(section, key, value);
                if (std::string(key) != "=" && *key != '\0' &&
                    std::string(section).find(']') == std::string::npos && *section != ' ') {
                    FUZZ_CHECK(ini.getInt(section, key) == value);
                }
                break;
            }
            case 2:
                ini.deleteSection(section);
                if (*section != ' ' && std::string(section).find(']') == std::string::npos) {
                    std::string back;
                    FUZZ_CHECK(!ini.getString(section, "count", back));
                }
                break;
            default:
                ini.getInt(section, key);
                break;
        }
    }

    // The index kept by the writes agrees with one built from scratch.
    const std::string joined = ini.text();
    IniFile fresh;
    fresh.parse(joined);
    const std::string again = fresh.text();
    FUZZ_CHECK(std::count(again.begin(), again.end(), '\n') ==
               std::count(joined.begin(), joined.end(), '\n'));
    for (const char* section : kSections) {
        for (const char* key : kKeys) {
            std::string a = "unset", b = "unset";
            bool foundA = ini.getString(section, key, a);
            bool foundB = fresh.getString(section, key, b);
            FUZZ_CHECK(foundA == foundB);
            FUZZ_CHECK(a == b);
        }
    }
    return 0;
}
