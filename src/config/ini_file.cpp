#include "config/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>

namespace {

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
    if (isComment(line)) return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

}  // namespace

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
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

bool IniFile::load(const std::string& path) {
    lines_.clear();
    indexValid_ = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data(kMaxFileSize, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return parse(data);
}

bool IniFile::parse(std::string_view data) {
    lines_.clear();
    indexValid_ = false;
    data = data.substr(0, kMaxFileSize);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string_view::npos) end = data.size();
        std::string line(data.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

bool IniFile::save(const std::string& path) const {
    std::string text;
    for (const std::string& line : lines_) {
        text += line;
        text += '\n';
    }
    std::string temp = path + ".tmp";
    mode_t mode = 0644;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

long IniFile::findSection(std::string_view section) const {
    if (!indexValid_) {
        sectionIndex_.clear();
        std::string_view name;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (sectionName(lines_[i], name)) {
                sectionIndex_.emplace(lowerCase(name), static_cast<long>(i));
            }
        }
        indexValid_ = true;
    }
    auto it = sectionIndex_.find(lowerCase(section));
    return it == sectionIndex_.end() ? -1 : it->second;
}

void IniFile::noteInserted(size_t at) {
    if (!indexValid_) return;
    for (auto& entry : sectionIndex_) {
        if (entry.second >= static_cast<long>(at)) ++entry.second;
    }
    std::string_view name;
    if (sectionName(lines_[at], name)) {
        // A new header: appended ones simply join the index; anywhere else, rebuild it.
        if (at + 1 == lines_.size()) {
            sectionIndex_.emplace(lowerCase(name), static_cast<long>(at));
        } else {
            indexValid_ = false;
        }
    }
}

size_t IniFile::sectionEnd(long header) const {
    std::string_view name;
    size_t i = static_cast<size_t>(header) + 1;
    while (i < lines_.size() && !sectionName(lines_[i], name)) ++i;
    return i;
}

long IniFile::findKey(long header, std::string_view key) const {
    size_t end = sectionEnd(header);
    std::string_view k, v;
    for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        if (keyValue(lines_[i], k, v) && equalsNoCase(k, key)) return static_cast<long>(i);
    }
    return -1;
}

bool IniFile::getString(std::string_view section, std::string_view key, std::string& value) const {
    long header = findSection(section);
    if (header < 0) return false;
    long at = findKey(header, key);
    if (at < 0) return false;
    std::string_view k, v;
    keyValue(lines_[static_cast<size_t>(at)], k, v);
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

int IniFile::getInt(std::string_view section, std::string_view key) const {
    std::string value;
    if (!getString(section, key, value)) return 0;
    return parseLeadingInt(value);
}

void IniFile::setString(std::string_view section, std::string_view key, std::string_view value) {
    std::string clean(value);
    for (char& c : clean) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    long header = findSection(section);
    if (header < 0) {
        // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for "[" + string.
        std::string headerLine(1, '[');
        headerLine.append(section);
        headerLine += ']';
        lines_.push_back(std::move(headerLine));
        noteInserted(lines_.size() - 1);
        lines_.push_back(std::string(key) + "=" + clean);
        noteInserted(lines_.size() - 1);
        return;
    }
    long at = findKey(header, key);
    if (at >= 0) {
        std::string_view k, v;
        keyValue(lines_[static_cast<size_t>(at)], k, v);
        lines_[static_cast<size_t>(at)] = std::string(k) + "=" + clean;
        std::string_view name;
        if (sectionName(lines_[static_cast<size_t>(at)], name)) indexValid_ = false;
        return;
    }
    // Add after the last non-blank line of the section, before blank separator lines.
    size_t end = sectionEnd(header);
    size_t insertAt = end;
    while (insertAt > static_cast<size_t>(header) + 1 && trim(lines_[insertAt - 1]).empty())
        --insertAt;
    lines_.insert(lines_.begin() + static_cast<long>(insertAt), std::string(key) + "=" + clean);
    noteInserted(insertAt);
}

void IniFile::setInt(std::string_view section, std::string_view key, int value) {
    setString(section, key, std::to_string(value));
}

void IniFile::deleteSection(std::string_view section) {
    if (findSection(section) < 0) return;
    // Every section of that name goes, each from its header up to the next header, in one
    // pass over the lines.
    std::vector<std::string> kept;
    kept.reserve(lines_.size());
    bool dropping = false;
    std::string_view name;
    for (std::string& line : lines_) {
        if (sectionName(line, name)) dropping = equalsNoCase(name, section);
        if (!dropping) kept.push_back(std::move(line));
    }
    lines_ = std::move(kept);
    indexValid_ = false;
}

IniFile::LineKind IniFile::classify(std::string_view line, std::string_view& name) {
    std::string_view value;
    if (trim(line).empty()) return LineKind::Blank;
    if (sectionName(line, name)) return LineKind::Section;
    if (isComment(line)) return LineKind::Comment;
    if (keyValue(line, name, value)) return LineKind::Key;
    return LineKind::Other;
}
