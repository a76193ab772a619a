/*
 * Reads a roster file's text into the student lines it names and reports which of them match no
 * submitted student. RosterLines first rejects text holding a NUL byte or invalid UTF-8, then
 * keeps the trimmed lines that are neither blank nor '#' comments. MissingFromRoster lowercases
 * both sides so that the comparison ignores case.
 */
#include "app/Roster.h"

#include "platform/SysUtils.h"

#include <unordered_set>

namespace zd {

namespace {

// Whether `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes from
        // 0xF5 up exceed U+10FFFF, so both fall to the reject branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut short at the end of the text is invalid.
        if (text.size() - i < length) {
            return false;
        }
        // This keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
        // four.
        unsigned code = lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // For example, E0 80 80 decodes to 0, which is below 0x800 and so overlong. ED A0 80
        // decodes to 0xD800, a surrogate.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

std::vector<std::string> RosterLines(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || !IsUtf8(text)) {
        throw EConvertError("is not a text file (a binary file?)");
    }
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The '#' test runs after trimming, so indented comment lines are dropped too.
        if (!line.empty() && line.front() != '#') {
            lines.push_back(line);
        }
    }
    if (lines.empty()) {
        throw EConvertError("names no student (only blank and # lines)");
    }
    return lines;
}

std::vector<std::string> MissingFromRoster(const std::vector<std::string>& roster,
                                           const std::vector<std::string>& students) {
    std::unordered_set<std::string> submitted;
    for (const std::string& student : students) {
        // Submitted addresses are trimmed here; roster lines were already trimmed by RosterLines.
        submitted.insert(LowerCase(Trim(student)));
    }
    std::vector<std::string> missing;
    for (const std::string& line : roster) {
        // A roster line that repeats is reported once for each time it appears.
        if (!submitted.contains(LowerCase(line))) {
            missing.push_back(line);
        }
    }
    return missing;
}

} // namespace zd
