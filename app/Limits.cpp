#include "app/Limits.h"

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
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
std::string SafeKey(std::string_view address) {
    std::string key(address.substr(0, MaxAddressLength));
    std::replace_if(
        key.begin(), key.end(), [](char c) { return !IsAddressChar(c); }, '_');
    return key.empty() ? "-" : key;
}

bool ParseHexGroup(std::string_view text, std::uint16_t& group) {
    if (text.empty() || text.size() > 4) {
        return false;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    group = static_cast<std::uint16_t>(value);
    return error == std::errc() && end == text.data() + text.size();
}

// The dotted IPv4 address at the end of an IPv6 text, as two groups.
bool ParseDottedTail(std::string_view text, std::uint16_t& high, std::uint16_t& low) {
    const std::optional<std::uint32_t> v4 = ParseIPv4(text);
    if (!v4) {
        return false;
    }
    high = static_cast<std::uint16_t>(*v4 >> 16);
    low = static_cast<std::uint16_t>(*v4 & 0xFFFF);
    return true;
}

// Groups of one side of "::" (or of a whole address without one); false on any fault.
bool ParseGroups(std::string_view text, std::vector<std::uint16_t>& groups) {
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
            std::uint16_t high = 0;
            std::uint16_t low = 0;
            if (!ParseDottedTail(part, high, low)) {
                return false;
            }
            groups.push_back(high);
            groups.push_back(low);
            return true;
        }
        std::uint16_t group = 0;
        if (!ParseHexGroup(part, group)) {
            return false;
        }
        groups.push_back(group);
        if (colon == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(colon + 1);
        if (text.empty()) {
            return false; // a trailing single colon
        }
    }
    return true;
}

} // namespace

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        if ((part < 3) != (dot != std::string_view::npos)) {
            return std::nullopt;
        }
        const std::string_view digits = text.substr(0, dot);
        unsigned octet = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), octet);
        if (digits.empty() || digits.size() > 3 || error != std::errc() ||
            end != digits.data() + digits.size() || octet > 255) {
            return std::nullopt;
        }
        value = value << 8 | octet;
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return value;
}

std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view text) {
    // A zone ("fe80::1%eth0") names the link, not the client.
    text = text.substr(0, text.find('%'));
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!ParseGroups(text, head) || head.size() != 8) {
            return std::nullopt;
        }
    } else {
        const std::string_view before = text.substr(0, gap);
        const std::string_view after = text.substr(gap + 2);
        // A dotted tail is the last 32 bits: never before the gap.
        if (after.find("::") != std::string_view::npos ||
            before.find('.') != std::string_view::npos || !ParseGroups(before, head) ||
            !ParseGroups(after, tail) || head.size() + tail.size() > 7 ||
            (!after.empty() && after.front() == ':')) {
            return std::nullopt;
        }
    }
    std::array<std::uint16_t, 8> groups{};
    std::copy(head.begin(), head.end(), groups.begin());
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return groups;
}

std::string RateClientKey(std::string_view address) {
    const std::optional<std::array<std::uint16_t, 8>> v6 =
        address.find(':') == std::string_view::npos ? std::nullopt : ParseIPv6(address);
    if (!v6) {
        return SafeKey(address);
    }
    const std::array<std::uint16_t, 8>& g = *v6;
    // An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d) is that IPv4 client.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        return std::to_string(g[6] >> 8) + "." + std::to_string(g[6] & 0xFF) + "." +
               std::to_string(g[7] >> 8) + "." + std::to_string(g[7] & 0xFF);
    }
    // One subscriber gets a whole /64 and picks its addresses at will (RFC 4941 privacy
    // addresses change by themselves): counted one by one, a single client is unlimited.
    char text[48];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", g[0], g[1], g[2], g[3]);
    return text;
}

namespace {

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

// Room is made from clients under the limit, the oldest window first: evicting one at its limit
// would let it start again from nothing. Throws when every entry is at its limit.
void MakeRoomForOne(std::vector<TRateEntry>& entries, std::size_t maxEntries, std::int32_t limit) {
    while (entries.size() >= maxEntries) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->Count < limit &&
                (oldest == entries.end() || it->WindowStart < oldest->WindowStart)) {
                oldest = it;
            }
        }
        if (oldest == entries.end()) {
            throw Exception("the rate file is full: all its " + std::to_string(entries.size()) +
                            " clients are at the RateLimit this hour");
        }
        entries.erase(oldest);
    }
}

// A window that is over, or one that starts more than a window ahead: a clock set back, or a line
// someone wrote, which would otherwise never expire.
bool IsStale(const TRateEntry& entry, std::int64_t now) {
    // Compared with `now` moved, not subtracted: a damaged start may be any 64-bit number.
    return entry.WindowStart <= now - TRateFile::WindowSeconds ||
           entry.WindowStart > now + TRateFile::WindowSeconds;
}

// The count is worth nothing where others may write: anyone could block a school's address or
// free their own. The same rule as the resident server's hand-over files.
void CheckRateDirectory(const std::string& path) {
    const std::string dir = ExtractFileDir(path);
    const std::string fault = PrivateDirectoryFault(dir.empty() ? "." : dir);
    if (!fault.empty()) {
        throw Exception("the folder of the rate file " + dir + " " + fault);
    }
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
    CheckRateDirectory(FPath);
    FileHandle file = FileHandle::OpenLocked(FPath, 0600, LockTimeoutMs);
    std::vector<TRateEntry> entries = ParseEntries(ReadBounded(file), FMaxEntries);
    std::erase_if(entries, [now](const TRateEntry& e) { return IsStale(e, now); });

    const std::string key = RateClientKey(address);
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&key](const TRateEntry& e) { return e.Address == key; });
    if (found != entries.end() && found->Count >= limit) {
        TLimitRefusal refusal =
            Refusal("client " + key + " has had " + std::to_string(found->Count) +
                    " mails this hour; the RateLimit is " + std::to_string(limit));
        // The whole window ends at once: its first mail is an hour old then. IsStale keeps the
        // start within an hour of now, so this is 1 to WindowSeconds.
        refusal.RetryAfter = found->WindowStart + WindowSeconds - now;
        return refusal;
    }
    if (found != entries.end()) {
        ++found->Count;
    } else {
        MakeRoomForOne(entries, FMaxEntries, limit);
        entries.push_back({key, now, 1});
    }
    Rewrite(file, FormatEntries(entries));
    return {};
}

std::string TempFilePath(const std::string& stateDir, const std::string& modulePath,
                         std::string_view extension) {
    std::string dir = stateDir;
    // The files name the clients' addresses: the folder is the program user's alone.
    if (!DirectoryExists(dir) && !MakePrivateDirectory(dir).empty()) {
        dir = ExtractFileDir(modulePath);
    }
    return dir + "/" + ExtractFileName(modulePath) + std::string(extension);
}

std::string RateFilePath(const std::string& stateDir, const std::string& modulePath) {
    return TempFilePath(stateDir, modulePath, ".rate");
}

TLimitRefusal CheckRate(const TLimitSettings& settings, const std::string& rateFilePath,
                        std::string_view address, std::int64_t now, std::string& problem) {
    if (settings.RateLimit <= 0) {
        return {};
    }
    try {
        return TRateFile(rateFilePath).Take(address, settings.RateLimit, now);
    } catch (const Exception& error) {
        problem = "Limits: mails of " + RateClientKey(address) +
                  " not counted: " + error.Message() + "; the mail goes";
        return {};
    }
}

} // namespace zd
