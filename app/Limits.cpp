#include "app/Limits.h"

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace zd {

namespace {

constexpr std::size_t MaxAddressLength = 64;
// A full file is MaxRateEntries lines of an address and two numbers; anything past this is not
// ours to read.
constexpr std::size_t MaxRateFileBytes = TRateFile::MaxRateEntries * (MaxAddressLength + 48);

struct TRateEntry {
    std::string Address;
    std::int64_t WindowStart = 0;
    std::int32_t Count = 0;
};

bool IsAddressChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == ':' || c == '%' || c == '_' || c == '-';
}

// REMOTE_ADDR comes from the web server; the key keeps the file's lines whole even if it held a
// blank or a line break.
std::string AddressKey(std::string_view address) {
    std::string key(address.substr(0, MaxAddressLength));
    std::replace_if(
        key.begin(), key.end(), [](char c) { return !IsAddressChar(c); }, '_');
    return key.empty() ? "-" : key;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A line cut short by a crash, or anything else that is not an entry, is skipped.
bool ParseEntry(std::string_view line, TRateEntry& entry) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || first == 0) {
        return false;
    }
    entry.Address = std::string(line.substr(0, first));
    return ParseNumber(line.substr(first + 1, second - first - 1), entry.WindowStart) &&
           ParseNumber(line.substr(second + 1), entry.Count) && entry.Count >= 0;
}

std::vector<TRateEntry> ParseEntries(std::string_view text, std::size_t maxEntries) {
    std::vector<TRateEntry> entries;
    while (!text.empty() && entries.size() < maxEntries) {
        const std::size_t end = text.find('\n');
        TRateEntry entry;
        if (ParseEntry(text.substr(0, end), entry)) {
            entries.push_back(std::move(entry));
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return entries;
}

std::string FormatEntries(const std::vector<TRateEntry>& entries) {
    std::string text;
    for (const TRateEntry& entry : entries) {
        text.append(entry.Address)
            .append(" ")
            .append(std::to_string(entry.WindowStart))
            .append(" ")
            .append(std::to_string(entry.Count))
            .append("\n");
    }
    return text;
}

std::string ReadBounded(FileHandle& file) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(file.Size(), 0));
    std::string text(std::min(size, MaxRateFileBytes), '\0');
    text.resize(file.ReadSome(text.data(), text.size()));
    return text;
}

void Rewrite(FileHandle& file, const std::string& text) {
    file.Seek(0, SEEK_SET);
    file.WriteAll(text);
    file.Truncate(static_cast<std::int64_t>(text.size()));
}

void MakeRoomForOne(std::vector<TRateEntry>& entries, std::size_t maxEntries) {
    if (entries.size() < maxEntries) {
        return;
    }
    const auto oldest = std::min_element(
        entries.begin(), entries.end(),
        [](const TRateEntry& a, const TRateEntry& b) { return a.WindowStart < b.WindowStart; });
    entries.erase(oldest);
}

TLimitRefusal Refusal(std::string message) {
    return {true, std::move(message) + "; mail not sent"};
}

} // namespace

TLimitRefusal CheckTrapField(const TLimitSettings& settings, std::string_view trapValue) {
    if (settings.TrapField.empty() || trapValue.empty()) {
        return {};
    }
    return Refusal("the trap field (TrapField) '" + settings.TrapField + "' was filled in");
}

TLimitRefusal CheckRecipientCount(const TLimitSettings& settings, std::size_t count) {
    if (settings.MaxRecipients <= 0 || count <= static_cast<std::size_t>(settings.MaxRecipients)) {
        return {};
    }
    return Refusal(std::to_string(count) + " recipients, more than MaxRecipients (" +
                   std::to_string(settings.MaxRecipients) + ")");
}

TLimitRefusal TRateFile::Take(std::string_view address, std::int32_t limit,
                              std::int64_t now) const {
    FileHandle file = FileHandle::OpenLocked(FPath, 0600, LockTimeoutMs);
    std::vector<TRateEntry> entries = ParseEntries(ReadBounded(file), FMaxEntries);
    std::erase_if(entries,
                  [now](const TRateEntry& e) { return now - e.WindowStart >= WindowSeconds; });

    const std::string key = AddressKey(address);
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&key](const TRateEntry& e) { return e.Address == key; });
    if (found != entries.end() && found->Count >= limit) {
        return Refusal("client " + key + " has had " + std::to_string(found->Count) +
                       " mails this hour, the RateLimit");
    }
    if (found != entries.end()) {
        ++found->Count;
    } else {
        MakeRoomForOne(entries, FMaxEntries);
        entries.push_back({key, now, 1});
    }
    Rewrite(file, FormatEntries(entries));
    return {};
}

std::string RateFilePath(const std::string& modulePath) {
    std::string dir = ExtractFilePath(modulePath) + "Temp";
    // The file names the clients' addresses: the folder is the program user's alone.
    if (!DirectoryExists(dir) && !MakePrivateDirectory(dir).empty()) {
        dir = ExtractFileDir(modulePath);
    }
    return dir + "/" + ExtractFileName(modulePath) + ".rate";
}

TLimitRefusal CheckRate(const TLimitSettings& settings, const std::string& rateFilePath,
                        std::string_view address, std::int64_t now, std::string& problem) {
    if (settings.RateLimit <= 0) {
        return {};
    }
    try {
        return TRateFile(rateFilePath).Take(address, settings.RateLimit, now);
    } catch (const Exception& error) {
        problem = "Limits: mails of " + AddressKey(address) + " not counted: " + error.Message();
        return {};
    }
}

} // namespace zd
