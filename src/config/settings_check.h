#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

class IniFile;

// Keys that Vornel reads besides those of the settings tables (mainKeys() and serviceKeys()
// in config/settings.h), by section. A key in neither is reported as unknown at start-up and
// by --check, so a typo such as "enable=1" shows at once. Keys whose readers are on their
// way are listed here until they join a table.
// clang-format off
inline constexpr std::array<std::string_view, 1> kOtherMainKeys = {"count"};
inline constexpr std::array<std::string_view, 0> kOtherServiceKeys = {};
// clang-format on

// One log line naming the settings file when it cannot be read, empty when it can: "Settings
// file PATH cannot be read: REASON"; or, for a file that does not exist yet and need not
// (the user's own file before its first save), that the defaults apply until then.
std::string settingsFileProblem(const std::string& path, bool required);

// One line per entry of the file that Vornel does not read: unknown sections and keys, keys
// outside any section, a section or key given twice (only the first counts), Service-N
// sections beyond [main] count, and lines that are neither sections, keys nor comments.
// Each names `path` and the line number. After kMaxUnreadReported lines, one more line
// counts the rest: a file of junk must not flood the log.
inline constexpr size_t kMaxUnreadReported = 50;
std::vector<std::string> unreadEntries(const IniFile& ini, const std::string& path);
