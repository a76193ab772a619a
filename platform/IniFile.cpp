/*
 * Parses INI text line by line into a flat list of key lines and a list of section names, then
 * answers lookups by scanning that list. The constructor reads the file and swallows failures,
 * FromText parses given text, and neither object changes afterwards. A lookup takes the first
 * matching entry, which is how a repeated key keeps its first value.
 */
#include "platform/IniFile.h"

#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {

// A settings file is written by hand and is small; anything larger is not ours to read.
constexpr std::size_t MaxIniBytes = 1 << 20;

bool IsComment(std::string_view line) noexcept {
    return !line.empty() && (line.front() == ';' || line.front() == '#');
}

bool IsSectionHeader(std::string_view line) noexcept {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

} // namespace

TIniFile::TIniFile(const std::string& path) {
    try {
        // Only the first MaxIniBytes (1048576) bytes are parsed; a line cut at that limit is
        // parsed as its truncated prefix.
        const std::string text = ReadFileText(path);
        Parse(std::string_view(text).substr(0, MaxIniBytes));
    } catch (const Exception&) {
        // No file: every key reads as absent.
    }
}

TIniFile TIniFile::FromText(std::string_view text) {
    TIniFile ini;
    ini.Parse(text);
    return ini;
}

void TIniFile::Parse(std::string_view text) {
    std::string section;
    while (!text.empty()) {
        // Both '\r' and '\n' end a line, so a CRLF pair yields an empty line that the check below
        // skips.
        const std::size_t end = text.find_first_of("\r\n");
        const std::string line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || IsComment(line)) {
            continue;
        }
        if (IsSectionHeader(line)) {
            // "[ Mail ]" gives section "Mail"; a repeated header is recorded again.
            section = Trim(std::string_view(line).substr(1, line.size() - 2));
            FSections.push_back(section);
            continue;
        }
        // Splits on the first '=': "a = b=c" gives key "a" and value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = Trim(std::string_view(line).substr(0, eq));
        if (key.empty()) {
            continue;
        }
        FEntries.push_back({section, std::move(key), Trim(std::string_view(line).substr(eq + 1))});
    }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
    for (const TKeyLine& entry : FEntries) {
        if (SameText(entry.Section, section) && SameText(entry.Key, key)) {
            return entry.Value;
        }
    }
    return std::string(defaultValue);
}

} // namespace zd
