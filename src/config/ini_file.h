#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An INI file held in memory as its lines, so that a save keeps every line it did not
// change (comments, unknown keys, other sections). Section and key names match without
// regard to ASCII case; blanks around names and values are dropped; one pair of surrounding
// double quotes is dropped from a value on read. Not thread-safe: one owner at a time.
class IniFile {
  public:
    // Reads the file; a missing or unreadable file gives an empty document (returns false).
    // Files larger than kMaxFileSize are read up to that size.
    bool load(const std::string& path);
    // Takes `text` as the file's contents (lines end in LF, optionally CR LF). Text beyond
    // kMaxFileSize is ignored, as load does. Always true.
    bool parse(std::string_view text);
    // Writes the file that `path` names (through symbolic links) by way of a new temporary
    // file in the same folder with the old file's mode, owner and group, then renames it over
    // the old one: a crash or a failed write never leaves half a file. Returns false when the
    // file could not be written, with the reason in `failure`; the old file is then as it was.
    bool save(const std::string& path, std::string* failure = nullptr) const;

    // The value of `key` in `section`; false (value untouched) when the key is missing.
    bool getString(std::string_view section, std::string_view key, std::string& value) const;
    std::string getString(std::string_view section, std::string_view key,
                          std::string_view defaultValue) const;
    // Decimal integer as the C library's atoi reads it (leading blanks, a sign, then digits);
    // 0 when missing, empty or not a number; clamped to the int range.
    int getInt(std::string_view section, std::string_view key) const;

    // Replaces the value where the key stands, or adds the key (and its section).
    // Line breaks inside `value` are replaced by blanks so a value can never add lines.
    void setString(std::string_view section, std::string_view key, std::string_view value);
    void setInt(std::string_view section, std::string_view key, int value);
    void deleteSection(std::string_view section);

    // The file as save writes it: every line followed by LF.
    std::string text() const;
    // Calls `visit` with the index (from 0) and the text of every line that is not empty,
    // in file order.
    void forEachLine(const std::function<void(size_t index, std::string_view text)>& visit) const;

    // How one line reads, by the same rules as the lookups: a section header or a key line
    // (`name` is then the section's or the key's name), a comment, a blank line, or none of
    // these (which every lookup passes over).
    enum class LineKind { Blank, Comment, Section, Key, Other };
    static LineKind classify(std::string_view line, std::string_view& name);

    static constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

  private:
    // One line that is not empty (or the file's first line), and how many empty lines follow
    // it. Its text lies in text_. A file of millions of line ends is then a few entries, not
    // millions of strings; an empty line never matters to a lookup.
    struct Line {
        uint32_t offset;
        uint32_t length;
        uint32_t emptyAfter;
    };

    std::string_view line(size_t i) const {
        return std::string_view(text_).substr(lines_[i].offset, lines_[i].length);
    }
    // A line with new text: the text is appended to text_.
    Line newLine(std::string_view text);
    // Builds lines_ over the whole of text_.
    void splitText();
    // Index of the section header line, or -1.
    long findSection(std::string_view section) const;
    // End (exclusive) of the section that starts at header index `header`.
    size_t sectionEnd(long header) const;
    long findKey(long header, std::string_view key) const;
    // Keeps the section index right after a line was inserted at `at`.
    void noteInserted(size_t at);

    // The file as read, then the text of every line written since (old texts stay behind
    // until the object goes: an IniFile lives for one load or one save).
    std::string text_;
    std::vector<Line> lines_;
    // Lower-case section name -> index of its first header line, built on first use and kept
    // up to date by the writes; without it every key lookup scanned the whole file, so a
    // large file with a large service count took minutes to load.
    mutable std::unordered_map<std::string, long> sectionIndex_;
    mutable bool indexValid_ = false;
};

// atoi as the C library does it, without its undefined behaviour on overflow.
int parseLeadingInt(std::string_view text);
