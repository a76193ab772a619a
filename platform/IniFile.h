#pragma once
// A small reader for INI settings files ("[Section]" headers, "Key=Value" lines).

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The settings of one INI text, read once. Section and key names compare without regard to
// ASCII case; values are trimmed. Lines starting with ';' or '#' are comments; lines without '='
// are ignored. A key given twice in a section keeps its first value, as the Windows reader does.
class TIniFile {
public:
    // Reads the file at `path`. A missing or unreadable file gives an empty set of settings, since
    // every key then simply takes its default; it never throws.
    explicit TIniFile(const std::string& path);
    // Parses `text` directly (tests, fuzzing).
    static TIniFile FromText(std::string_view text);

    // The value of `key` in `section`, or `defaultValue` when either is absent.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;

    // Every "Key=Value" line, in the order of the file, with the section it stands in ("" before
    // the first header): what a check of the names compares against the keys it knows.
    struct TKeyLine {
        std::string Section;
        std::string Key;
        std::string Value;
    };
    const std::vector<TKeyLine>& KeyLines() const noexcept { return FEntries; }
    // Every section header, in the order of the file, those without keys included.
    const std::vector<std::string>& Sections() const noexcept { return FSections; }

private:
    TIniFile() = default;
    void Parse(std::string_view text);

    std::vector<TKeyLine> FEntries;
    std::vector<std::string> FSections;
};

} // namespace zd
