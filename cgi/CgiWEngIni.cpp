#include "cgi/CgiWEngIni.h"

#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>

namespace zd {

namespace {

constexpr char CarriageReturn = '\r';

bool IsDecimalNumber(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string NormalName(std::string_view name) {
    return UpperCase(Trim(name));
}

// "_" ranks lowest; every other byte keeps its order above it.
unsigned KeyRank(char c) noexcept {
    return c == '_' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u;
}

} // namespace

bool TCGIIniFile::KeyOrder::operator()(const std::string& a, const std::string& b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return KeyRank(UpCase(x)) < KeyRank(UpCase(y));
    });
}

TCGIIniFile::TCGIIniFile(const std::string& fileName) {
    FileHandle file = FileHandle::Open(fileName, FileAccess::Read);
    std::array<char, 8192> block{};
    for (;;) {
        const std::size_t n = file.ReadSome(block.data(), block.size());
        Feed(std::string_view(block.data(), n));
        if (n < block.size()) {
            break;
        }
    }
    Finish();
}

void TCGIIniFile::Feed(std::string_view bytes) {
    for (const char c : bytes) {
        AddByte(c);
    }
}

void TCGIIniFile::Finish() {
    EndLine();
}

// Only a carriage return ends a line: web servers write CR LF, and a lone LF is data. Control
// bytes and blanks before a line's first visible byte are skipped, which also swallows the LF of
// a CR LF pair and empty lines.
void TCGIIniFile::AddByte(char c) {
    if (c == CarriageReturn) {
        EndLine();
        return;
    }
    if (FLine.empty() && !FLineTooLong && IsBlankOrControl(c)) {
        return;
    }
    if (FLine.size() < MaxLineLength) {
        FLine.push_back(c);
    } else {
        FLineTooLong = true;
    }
}

void TCGIIniFile::EndLine() {
    if (!FLineTooLong) {
        ParseLine(FLine);
    } else if (FLine.front() == '[') {
        FCurrentSection = -1; // a mangled header: its keys must not land in the section before
    }
    FLine.clear();
    FLineTooLong = false;
}

void TCGIIniFile::ParseLine(std::string_view line) {
    if (line.empty()) {
        return;
    }
    if (line.front() == '[') {
        OpenSection(line.substr(1));
        return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals > MaxKeyLength) {
        return; // comments and prose
    }
    const std::string_view key = line.substr(0, equals);
    if (FCurrentSection < 0 || Trim(key).empty()) {
        return;
    }
    AddValue(static_cast<std::size_t>(FCurrentSection), key, line.substr(equals + 1));
}

// Servers write headers such as "[Form Literal] ]", so every trailing "]" and blank goes. A
// header already seen makes that section current again. Past MaxSections no section is current,
// so the keys of a section that cannot be held are dropped rather than filed under another one.
void TCGIIniFile::OpenSection(std::string_view header) {
    while (!header.empty() && (header.back() == ']' || IsBlankOrControl(header.back()))) {
        header.remove_suffix(1);
    }
    const std::string name = NormalName(header);
    if (const auto known = IndexOfSection(name)) {
        FCurrentSection = static_cast<int>(*known);
        return;
    }
    if (FSectionNames.size() >= MaxSections) {
        FCurrentSection = -1;
        return;
    }
    FSectionNames.push_back(name);
    FSections.emplace_back();
    FCurrentSection = static_cast<int>(FSectionNames.size() - 1);
}

void TCGIIniFile::AddValue(std::size_t section, std::string_view key, std::string_view value) {
    FSections[section].insert_or_assign(NormalName(key), Trim(value));
}

std::optional<std::size_t> TCGIIniFile::IndexOfSection(std::string_view name) const {
    const auto it = std::find(FSectionNames.begin(), FSectionNames.end(), name);
    if (it == FSectionNames.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - FSectionNames.begin());
}

std::optional<std::string> TCGIIniFile::Find(std::string_view section, std::string_view key) const {
    const auto index = IndexOfSection(NormalName(section));
    if (!index) {
        return std::nullopt;
    }
    const TKeyList& keys = FSections[*index];
    const auto it = keys.find(NormalName(key));
    if (it == keys.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string TCGIIniFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
    return Find(section, key).value_or(std::string(defaultValue));
}

std::vector<std::string> TCGIIniFile::FormFieldNames() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < FSectionNames.size(); ++i) {
        if (!FSectionNames[i].starts_with("FORM")) {
            continue;
        }
        std::string prefix;
        for (const auto& entry : FSections[i]) {
            const std::string& key = entry.first;
            const bool isRepeat = !prefix.empty() && key.starts_with(prefix) &&
                                  IsDecimalNumber(std::string_view(key).substr(prefix.size()));
            if (isRepeat) {
                continue;
            }
            names.push_back(key);
            prefix = key + "_";
        }
    }
    return names;
}

std::size_t TCGIIniFile::KeyCount() const noexcept {
    std::size_t count = 0;
    for (const TKeyList& keys : FSections) {
        count += keys.size();
    }
    return count;
}

} // namespace zd
