/*
 * Reads, edits and writes INI text while keeping its layout. text_ holds the raw bytes, and lines_
 * holds offset and length pairs into text_, each with a count of the empty lines that follow it.
 * An edit appends new text to text_ and points a line at it, so text_ is never rewritten. Section
 * lookups use a case-insensitive index that is rebuilt only when needed, and noteInserted keeps it
 * current or marks it stale. save writes text() to a temporary file beside the target and renames
 * it into place.
 */
#include "config/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// '\n' is left out because lines are split on it before any trimming; parseLeadingInt skips it
// separately.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// "[name]" -> name; anything else -> not a header.
bool sectionName(std::string_view line, std::string_view& name) {
    line = trim(line);
    // Only the first ']' counts and anything after it is ignored: "[a]b]" names a, "[x] ; note"
    // names x, and "[]" is a header with an empty name.
    if (line.size() < 2 || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    name = trim(line.substr(1, close - 1));
    return true;
}

bool isComment(std::string_view line) {
    line = trim(line);
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// "key=value" -> key and raw value; false for lines without '='.
bool keyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    // A comment line containing '=' is not a key, but a key's value keeps any ';' or '#' in it,
    // since no trailing comments are stripped.
    if (isComment(line)) return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// The file that `path` names once symbolic links are followed; the last name may not exist
// yet (a link to a file still to be made). False with errno set when a link cannot be read
// or links lead round in a loop.
bool resolveLinks(const std::string& path, std::string& resolved) {
    std::string current = path;
    // The 40-hop limit means a cycle of links ends with ELOOP instead of looping forever.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A name that lstat cannot see, such as one not yet created, also ends the walk and
        // becomes the target.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = current;
            return true;
        }
        char target[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), target, sizeof target);
        if (n < 0) return false;
        // readlink neither terminates the result nor reports truncation, so a result that fills
        // the buffer may be cut and is refused.
        if (static_cast<size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target, static_cast<size_t>(n));
        // A relative target is taken from the link's own folder: a/b/link pointing to c becomes
        // a/b/c.
        if (next.empty() || next[0] != '/') {
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = next;
    }
    errno = ELOOP;
    return false;
}

// The mode a newly created file gets: 0644 less the process's umask, read without changing
// it (umask() would change it for every thread meanwhile).
mode_t newFileMode() {
    // 022 is kept when /proc/self/status cannot be read or has no Umask row; with a umask of 027
    // the mode comes out as 0640.
    mode_t mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char row[256];
        unsigned value;
        while (std::fgets(row, sizeof row, status) != nullptr) {
            if (std::sscanf(row, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(status);
    }
    return 0644 & ~mask;
}

}  // namespace

// Works like atoi but saturates. It skips leading blanks and line ends, takes one sign, then stops
// at the first non-digit: "  -12abc" gives -12, "" gives 0, and "99999999999" gives INT_MAX.
int parseLeadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (isBlank(text[i]) || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps long digit runs from overflowing, and lets "-2147483648"
        // come out exactly as INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

// The old contents are cleared first, so an unreadable file leaves the object empty; false only
// when open fails. A read error keeps the bytes read before it, and anything past kMaxFileSize is
// ignored.
bool IniFile::load(const std::string& path) {
    text_.clear();
    lines_.clear();
    indexValid_ = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    while (text_.size() < kMaxFileSize) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, kMaxFileSize - text_.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    splitText();
    return true;
}

bool IniFile::parse(std::string_view data) {
    text_.assign(data.substr(0, kMaxFileSize));
    splitText();
    return true;
}

// Empty lines, including ones holding only '\r', are counted in the previous line's emptyAfter;
// only leading empty lines get a zero-length entry. "a\n\n\nb" gives a with emptyAfter 2, then b.
// A final '\n' adds no extra line.
void IniFile::splitText() {
    lines_.clear();
    indexValid_ = false;
    size_t start = 0;
    while (start < text_.size()) {
        size_t end = text_.find('\n', start);
        if (end == std::string::npos) end = text_.size();
        size_t length = end - start;
        if (length > 0 && text_[end - 1] == '\r') --length;
        if (length == 0 && !lines_.empty()) {
            ++lines_.back().emptyAfter;
        } else {
            lines_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(length), 0});
        }
        start = end + 1;
    }
}

IniFile::Line IniFile::newLine(std::string_view text) {
    // Text is only ever appended to text_, so replaced and deleted lines stay in the buffer;
    // offsets are 32-bit, which the assert guards.
    assert(text_.size() + text.size() < UINT32_MAX);
    Line added{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size()), 0};
    text_.append(text);
    return added;
}

// Each line is followed by '\n' and then its emptyAfter line ends, so a file without a final line
// end gains one when it is written back.
std::string IniFile::text() const {
    size_t size = 0;
    for (const Line& l : lines_) size += l.length + 1 + l.emptyAfter;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < lines_.size(); ++i) {
        out += line(i);
        out.append(1 + lines_[i].emptyAfter, '\n');
    }
    return out;
}

bool IniFile::save(const std::string& path, std::string* failure) const {
    auto fail = [failure](const std::string& step, int error) {
        if (failure != nullptr) *failure = step + ": " + errorText(error);
        return false;
    };
    std::string target;
    // Following links first makes the rename replace the file a link names, not the link itself.
    if (!resolveLinks(path, target)) return fail("cannot follow the link", errno);
    const size_t slash = target.rfind('/');
    std::string folder = ".";
    if (slash != std::string::npos) folder = slash == 0 ? "/" : target.substr(0, slash);

    // The old file's owner, group and mode are carried over to the replacement.
    struct stat old;
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // mkstemp makes a new file of its own (never one that a planted link names), with a name
    // no other save can be using.
    std::string temp = target + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create a temporary file in " + folder, errno);
    auto abandon = [&](const char* step) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(step, error);
    };
    struct stat made;
    // fchown is attempted only when mkstemp's file differs from the old one's owner or group;
    // failing to set them abandons the whole save.
    if (exists && ::fstat(fd, &made) == 0 &&
        (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        return abandon("cannot keep the file's owner and group");
    }
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    if (::fchmod(fd, exists ? old.st_mode & 07777 : newFileMode()) != 0) {
        return abandon("cannot set the file's mode");
    }
    const std::string contents = text();
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return abandon("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    // Syncing before the rename ensures that, once the new name is in place, the file it points to
    // is complete on disk.
    if (::fsync(fd) != 0) return abandon("cannot write");
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail("cannot write", error);
    }
    // rename swaps the target in one step, so a reader sees either the whole old file or the whole
    // new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail("cannot replace " + target, error);
    }
    // The rename itself reaches the disk with the folder.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Returns the header's line index, or -1 if there is none; with duplicate headers emplace keeps
// the first, so the first section of a name is found.
long IniFile::findSection(std::string_view section) const {
    if (!indexValid_) {
        sectionIndex_.clear();
        std::string_view name;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (sectionName(line(i), name)) {
                sectionIndex_.emplace(lowerCase(name), static_cast<long>(i));
            }
        }
        indexValid_ = true;
    }
    auto it = sectionIndex_.find(lowerCase(section));
    return it == sectionIndex_.end() ? -1 : it->second;
}

// Called after a line is inserted at `at`: every header at or after that position moves down one
// line.
void IniFile::noteInserted(size_t at) {
    if (!indexValid_) return;
    for (auto& entry : sectionIndex_) {
        if (entry.second >= static_cast<long>(at)) ++entry.second;
    }
    std::string_view name;
    if (sectionName(line(at), name)) {
        // A new header: appended ones simply join the index; anywhere else, rebuild it.
        if (at + 1 == lines_.size()) {
            sectionIndex_.emplace(lowerCase(name), static_cast<long>(at));
        } else {
            indexValid_ = false;
        }
    }
}

// The section runs until the next header or the end of the lines.
size_t IniFile::sectionEnd(long header) const {
    std::string_view name;
    size_t i = static_cast<size_t>(header) + 1;
    while (i < lines_.size() && !sectionName(line(i), name)) ++i;
    return i;
}

// Key names are compared without case, and the first matching line in the section wins.
long IniFile::findKey(long header, std::string_view key) const {
    size_t end = sectionEnd(header);
    std::string_view k, v;
    for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        if (keyValue(line(i), k, v) && equalsNoCase(k, key)) return static_cast<long>(i);
    }
    return -1;
}

bool IniFile::getString(std::string_view section, std::string_view key, std::string& value) const {
    long header = findSection(section);
    if (header < 0) return false;
    long at = findKey(header, key);
    if (at < 0) return false;
    std::string_view k, v;
    keyValue(line(static_cast<size_t>(at)), k, v);
    // One pair of surrounding double quotes is removed; a lone quote character stays as it is.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value.assign(v);
    return true;
}

std::string IniFile::getString(std::string_view section, std::string_view key,
                               std::string_view defaultValue) const {
    std::string value;
    if (!getString(section, key, value)) value.assign(defaultValue);
    return value;
}

// A missing key reads as 0, the same as a value with no leading digits.
int IniFile::getInt(std::string_view section, std::string_view key) const {
    std::string value;
    if (!getString(section, key, value)) return 0;
    return parseLeadingInt(value);
}

void IniFile::setString(std::string_view section, std::string_view key, std::string_view value) {
    // Line ends become spaces so a value can never split into several lines.
    std::string clean(value);
    for (char& c : clean) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    long header = findSection(section);
    // A missing section is appended at the end of the file with its key.
    if (header < 0) {
        // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "[" + string.
        std::string headerLine(1, '[');
        headerLine.append(section);
        headerLine += ']';
        lines_.push_back(newLine(std::move(headerLine)));
        noteInserted(lines_.size() - 1);
        lines_.push_back(newLine(std::string(key) + "=" + clean));
        noteInserted(lines_.size() - 1);
        return;
    }
    long at = findKey(header, key);
    // The key keeps its existing spelling and its following empty lines; only the value is
    // replaced.
    if (at >= 0) {
        const size_t i = static_cast<size_t>(at);
        std::string_view k, v;
        keyValue(line(i), k, v);
        const std::string replaced = std::string(k) + "=" + clean;
        const uint32_t emptyAfter = lines_[i].emptyAfter;
        lines_[i] = newLine(replaced);
        lines_[i].emptyAfter = emptyAfter;
        std::string_view name;
        // A key such as "[a" given a value ending in ']' now reads as a header, so the index is
        // dropped.
        if (sectionName(line(i), name)) indexValid_ = false;
        return;
    }
    // Add after the last non-blank line of the section, before blank separator lines.
    size_t end = sectionEnd(header);
    size_t insertAt = end;
    // insertAt never falls below header + 1, so insertAt - 1 is at worst the header line itself.
    while (insertAt > static_cast<size_t>(header) + 1 && trim(line(insertAt - 1)).empty())
        --insertAt;
    Line added = newLine(std::string(key) + "=" + clean);
    // The empty lines that followed the line before now follow the new one.
    added.emptyAfter = lines_[insertAt - 1].emptyAfter;
    lines_[insertAt - 1].emptyAfter = 0;
    lines_.insert(lines_.begin() + static_cast<long>(insertAt), added);
    noteInserted(insertAt);
}

void IniFile::setInt(std::string_view section, std::string_view key, int value) {
    setString(section, key, std::to_string(value));
}

void IniFile::deleteSection(std::string_view section) {
    if (findSection(section) < 0) return;
    // Every section of that name goes, each from its header up to the next header, in one
    // pass over the lines.
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    bool dropping = false;
    std::string_view name;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // Lines before the first header are always kept, and a header of any other name stops the
        // dropping.
        if (sectionName(line(i), name)) dropping = equalsNoCase(name, section);
        if (!dropping) kept.push_back(lines_[i]);
    }
    lines_ = std::move(kept);
    indexValid_ = false;
}

// The order of checks matters: a header or comment that contains '=' is classed as a Section or
// Comment, never a Key.
IniFile::LineKind IniFile::classify(std::string_view line, std::string_view& name) {
    std::string_view value;
    if (trim(line).empty()) return LineKind::Blank;
    if (sectionName(line, name)) return LineKind::Section;
    if (isComment(line)) return LineKind::Comment;
    if (keyValue(line, name, value)) return LineKind::Key;
    return LineKind::Other;
}

void IniFile::forEachLine(
    const std::function<void(size_t index, std::string_view text)>& visit) const {
    size_t index = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].length > 0) visit(index, line(i));
        index += 1 + lines_[i].emptyAfter;
    }
}
