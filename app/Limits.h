#pragma once
// The gateway's abuse limits: a cap on the recipients of one request, a trap field that people
// never see and form-filling robots fill, and a count of mails per client address and hour kept
// in a small file that every process and thread of the program shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd {

struct TLimitSettings {
    std::int32_t MaxRecipients = 5; // allowed addresses one request may name; 0: no cap
    std::string TrapField;          // name of the trap field; empty: no trap
    std::int32_t RateLimit = 120;   // mails per client address and hour; 0: no count
};

// Why a request is not mailed: Message names the limit (by its zdmail.ini key) for the
// submission's log line, and ends "; mail not sent".
struct TLimitRefusal {
    bool Refused = false;
    std::string Message;
    // A refusal by the rate only: seconds until the client's count falls under the limit again
    // (its window ends), for the answer's Retry-After. 0 for every other refusal.
    std::int64_t RetryAfter = 0;
};

// Refused when the trap is set and the request filled it (any non-empty value).
TLimitRefusal CheckTrapField(const TLimitSettings& settings, std::string_view trapValue);

// Refused when `count` allowed addresses are more than MaxRecipients (0 is no cap).
TLimitRefusal CheckRecipientCount(const TLimitSettings& settings, std::size_t count);

// The dotted IPv4 address `text` ("192.0.2.1": four decimal parts of at most 255) as a number.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
// The IPv6 address `text` (RFC 4291 2.2 text forms: "::" once, a dotted IPv4 tail, a "%zone"
// ignored) as its eight groups.
std::optional<std::array<std::uint16_t, 8>> ParseIPv6(std::string_view text);

// Whom the rate counts for REMOTE_ADDR `address`: an IPv4 address itself (also when seen as
// ::ffff:a.b.c.d), an IPv6 address by its /64 ("2001:db8:0:1::/64"), since one subscriber holds a
// whole /64; anything else as its text with bytes that could break a line of the file as '_'.
std::string RateClientKey(std::string_view address);

// The count of mails per client (RateClientKey): "<client> <window start> <count>" lines in a file
// of at most MaxRateEntries lines. A client's window starts with its first mail and lasts an
// hour; windows that are over, or that start more than an hour ahead (damaged), are dropped at the
// next update. When the file is full the oldest window of a client under the limit makes room;
// a client at its limit is never dropped before its hour is over.
class TRateFile {
public:
    static constexpr std::size_t MaxRateEntries = 4096;
    static constexpr std::int64_t WindowSeconds = 3600;
    // A holder keeps the lock for one small read and rewrite; this bounds a wait behind it.
    static constexpr std::int32_t LockTimeoutMs = 5000;

    // `maxEntries` bounds the file (tests use a small one).
    explicit TRateFile(std::string path, std::size_t maxEntries = MaxRateEntries)
        : FPath(std::move(path))
        , FMaxEntries(maxEntries) {}

    // Counts one mail from `address` at `now` (seconds since the epoch) unless that client has
    // had `limit` mails in its window already, then refuses without counting. The file is read
    // and rewritten under an exclusive lock, so concurrent processes and threads never lose a
    // count. Throws Exception when the file's folder is not the running user's alone (a symbolic
    // link, another owner, writable by others), when the file cannot be opened, locked, read or
    // written, and when it is full of clients at their limit; nothing is then counted.
    TLimitRefusal Take(std::string_view address, std::int32_t limit, std::int64_t now) const;

    const std::string& Path() const noexcept { return FPath; }

private:
    std::string FPath;
    std::size_t FMaxEntries;
};

// "<name><extension>" in the state folder `stateDir` (see Paths.h) of the program whose module
// file is `modulePath`, the folder created when missing (the program's directory itself when
// that cannot be made).
std::string TempFilePath(const std::string& stateDir, const std::string& modulePath,
                         std::string_view extension);
// The rate file: TempFilePath(stateDir, modulePath, ".rate").
std::string RateFilePath(const std::string& stateDir, const std::string& modulePath);

// Checks the rate of `address` against settings.RateLimit (0: no count, no file). A rate file
// that cannot be used (see TRateFile::Take) lets the mail go and says why in `problem`: a
// student's result is worth more than a missed count.
TLimitRefusal CheckRate(const TLimitSettings& settings, const std::string& rateFilePath,
                        std::string_view address, std::int64_t now, std::string& problem);

} // namespace zd
