/*
 * Checks the settings file: settingsFileProblem tests whether the file can be opened and read, and
 * unreadEntries walks the parsed IniFile line by line, classifying each line and judging sections
 * and keys against the tables settings.cpp loads with plus kOtherMainKeys and kOtherServiceKeys.
 * The walk keeps the current section in state shared across lines, so each key line is judged by
 * the header above it; keys under a repeated, unknown or uncounted section are not reported again.
 */
#include "config/settings_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "config/ini_file.h"
#include "config/settings.h"
#include "log/format.h"

namespace {

std::string lowerCase(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 a valid argument to std::tolower.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Table names are lower-case literals compared exactly, so `lowerKey` must already be lowered:
// "Label" matches only after lowerCase.
template <class Key, size_t N>
bool listed(std::span<const Key> table, const std::array<std::string_view, N>& others,
            const std::string& lowerKey) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Key& key) { return lowerKey == key.name; }) ||
           std::find(others.begin(), others.end(), lowerKey) != others.end();
}

// "service-N" with N in decimal without leading zeros, as the sections are written: N, or
// -1 for any other name.
long serviceNumber(const std::string& lowerName) {
    // "service-12" gives 12; "service-", "service-012" and "service-1a" give -1. At most nine
    // digits keeps n below 10^9, within a 32-bit long.
    constexpr std::string_view prefix = "service-";
    if (lowerName.size() <= prefix.size() || lowerName.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const std::string digits = lowerName.substr(prefix.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
    long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::string settingsFileProblem(const std::string& path, bool required) {
    // Opening and reading one byte is what tells a folder or an unreadable file apart.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        char byte;
        // A folder opens but fails to read; an empty file reads 0 bytes without error and counts
        // as readable.
        if (::read(fd, &byte, 1) < 0) error = errno;
        ::close(fd);
    }
    if (error == 0) return {};
    // Only a missing file is excused, and only when not required; otherwise ENOENT also gets the
    // cannot-be-read form.
    if (error == ENOENT && !required) {
        return sformat(
            "Settings file %s does not exist yet: the defaults apply until the first "
            "save creates it",
            path.c_str());
    }
    return sformat("Settings file %s cannot be read: %s", path.c_str(), std::strerror(error));
}

std::vector<std::string> unreadEntries(const IniFile& ini, const std::string& path) {
    // Missing or non-numeric count gives 0, so every Service-N section is then reported as not
    // read.
    const int count = ini.getInt("main", "count");
    std::vector<std::string> out;
    size_t unreported = 0;
    // Messages number lines from 1; past kMaxUnreadReported entries are only counted.
    auto report = [&](size_t index, const std::string& what) {
        if (out.size() >= kMaxUnreadReported) {
            ++unreported;
            return;
        }
        out.push_back(
            sformat("Settings file %s, line %zu: %s", path.c_str(), index + 1, what.c_str()));
    };
    // Section names are kept lower case, as lookups ignore case: [Main] after [main] is a repeat.
    std::set<std::string> seenSections;
    std::set<std::string> seenKeys;
    std::string section;       // as written, for the messages
    bool inSection = false;    // a header has been seen
    bool sectionRead = false;  // its keys are read by Vornel
    bool mainSection = false;
    ini.forEachLine([&](size_t i, std::string_view text) {
        std::string_view name;
        switch (IniFile::classify(text, name)) {
            case IniFile::LineKind::Blank:
            case IniFile::LineKind::Comment:
                break;
            case IniFile::LineKind::Other:
                report(i, "not a section, a key=value line or a comment");
                break;
            case IniFile::LineKind::Section: {
                inSection = true;
                section = name;
                seenKeys.clear();
                const std::string lower = lowerCase(name);
                mainSection = lower == "main";
                const long n = serviceNumber(lower);
                // Reset before the checks so keys below a rejected header are skipped.
                sectionRead = false;
                // The repeat check comes first and inserts even unknown names, so a second
                // [Service-9] beyond count is reported as a repeat.
                if (!seenSections.insert(lower).second) {
                    report(i, sformat("section [%s] appears again; only the first one is read",
                                      section.c_str()));
                } else if (!mainSection && n < 0) {
                    report(i, sformat("unknown section [%s]", section.c_str()));
                } else if (!mainSection && n >= count) {
                    report(i, sformat("section [%s] is not read: [main] count is %d",
                                      section.c_str(), count));
                } else {
                    sectionRead = true;
                }
                break;
            }
            case IniFile::LineKind::Key: {
                const std::string key = lowerCase(name);
                if (!inSection) {
                    report(i,
                           sformat("key \"%s\" is outside any section", std::string(name).c_str()));
                    break;
                }
                if (!sectionRead) break;  // the section itself was reported
                // Unknown keys never enter seenKeys, so each occurrence of one is reported as
                // unknown, not as a repeat.
                if (!(mainSection ? listed(mainKeys(), kOtherMainKeys, key)
                                  : listed(serviceKeys(), kOtherServiceKeys, key))) {
                    report(i, sformat("unknown key \"%s\" in [%s]", std::string(name).c_str(),
                                      section.c_str()));
                } else if (!seenKeys.insert(key).second) {
                    report(i, sformat("key \"%s\" appears again in [%s]; the first one counts",
                                      std::string(name).c_str(), section.c_str()));
                }
                break;
            }
        }
    });
    // The summary comes on top of the cap, so `out` holds at most kMaxUnreadReported + 1 lines.
    if (unreported != 0) {
        out.push_back(sformat("Settings file %s: %zu more entries that Vornel does not read",
                              path.c_str(), unreported));
    }
    return out;
}
