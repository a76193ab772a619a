/*
 * Turns submissions and their later outcome changes into counted-item text files and back, and
 * writes those files into an inbox folder. Encoding appends each value through AppendItem as key,
 * byte count and raw bytes, behind a magic first line and ahead of the end line. Decoding runs a
 * TItemReader over the whole file, takes the keys in the one order the encoders write them, and
 * calls Finish so that nothing may trail. Both writers encode first, so an invalid id throws
 * before any file is made, then hand the bytes to WriteRecordFile, which writes under a temporary
 * dot-name and renames it.
 */
#include "results/ResultRecord.h"

#include "platform/Directories.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace zd {

namespace {

constexpr std::string_view RecordMagic = "ZDRESULT 1\n";
constexpr std::string_view ChangeMagic = "ZDCHANGE 1\n";
constexpr std::string_view EndLine = "end\n";
constexpr std::size_t MaxIdBytes = 200;

// Indexed by the enum's value, so its order must match TResultOutcome: OutcomeName reads by index
// and ParseOutcome returns the index of the name it finds.
constexpr std::array<std::string_view, 5> OutcomeNames = {"delivered", "waiting", "failed",
                                                          "refused", "trap"};

// Emits key, space, decimal byte count, LF, the raw bytes, LF; key "id" with value "ab" gives "id
// 2\nab\n". The reader skips by count, so a value may hold any byte, newlines included.
void AppendItem(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ' ';
    out += std::to_string(value.size());
    out += '\n';
    out += value;
    out += '\n';
}

void RequireValidId(std::string_view id) {
    if (!ValidResultId(id)) {
        // Only the first 60 bytes of the id go into the message, so a huge id cannot swell it.
        throw EResultFormatError("results: invalid id \"" + std::string(id.substr(0, 60)) + "\"");
    }
}

// Reads the items of a record file in order; every read names what it expected, so that a fault
// says where the file went wrong.
class TItemReader {
public:
    // Refuses oversize input before anything else, then leaves FRest just past the magic line;
    // every later Take consumes from the front of FRest.
    TItemReader(std::string_view bytes, std::string_view magic)
        : FRest(bytes) {
        if (bytes.size() > ResultMaxFileBytes) {
            throw EResultFormatError("results: file of " + std::to_string(bytes.size()) +
                                     " bytes is too large");
        }
        if (!FRest.starts_with(magic)) {
            throw EResultFormatError("results: not a record file (bad first line)");
        }
        FRest.remove_prefix(magic.size());
    }

    // The key of the next item, without taking it; "" at the end line or a malformed line.
    std::string_view PeekKey() const {
        // The key ends at the first space. A newline found first (as on the end line "end\n"), or
        // no blank at all, means no key, and the empty view then matches no real key.
        const std::size_t blank = FRest.find_first_of(" \n");
        if (blank == std::string_view::npos || FRest[blank] != ' ') {
            return {};
        }
        return FRest.substr(0, blank);
    }

    std::string Take(std::string_view key) {
        // Counted before the key check, so a file of many tiny items stops after ResultMaxItems
        // takes, whatever those items hold.
        if (++FItems > ResultMaxItems) {
            throw EResultFormatError("results: more than " + std::to_string(ResultMaxItems) +
                                     " items");
        }
        if (PeekKey() != key) {
            throw EResultFormatError("results: expected item \"" + std::string(key) + "\"");
        }
        // Drops the key and its space, leaving the byte count at the front.
        FRest.remove_prefix(key.size() + 1);
        const std::size_t end = FRest.find('\n');
        std::size_t count = 0;
        const char* first = FRest.data();
        const char* last = FRest.data() + (end == std::string_view::npos ? 0 : end);
        const auto [ptr, ec] = std::from_chars(first, last, count);
        // The count must be digits only up to the newline and not empty, with no leading zero
        // unless it is exactly "0". So "05" and "5 " are refused, while "0" gives an empty value;
        // from_chars also rejects a sign and a count too large for size_t.
        if (end == std::string_view::npos || end == 0 || ec != std::errc() || ptr != last ||
            (end > 1 && FRest[0] == '0')) {
            throw EResultFormatError("results: bad byte count of item \"" + std::string(key) +
                                     "\"");
        }
        FRest.remove_prefix(end + 1);
        // Compared without adding, so that a huge count cannot wrap around.
        if (count >= FRest.size() || FRest[count] != '\n') {
            throw EResultFormatError("results: item \"" + std::string(key) +
                                     "\" runs past the end of the file");
        }
        std::string value(FRest.substr(0, count));
        FRest.remove_prefix(count + 1);
        return value;
    }

    // Takes the item only when its key is next; any other key leaves the reader untouched, which
    // is how an absent quiz or student is read.
    std::optional<std::string> TakeOptional(std::string_view key) {
        if (PeekKey() != key) {
            return std::nullopt;
        }
        return Take(key);
    }

    std::int64_t TakeNumber(std::string_view key) {
        const std::string text = Take(key);
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole value must parse as a signed 64-bit decimal; empty text, trailing bytes or an
        // out-of-range number throw.
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            throw EResultFormatError("results: item \"" + std::string(key) + "\" is not a number");
        }
        return value;
    }

    TResultOutcome TakeOutcome() {
        const std::string name = Take("outcome");
        const std::optional<TResultOutcome> outcome = ParseOutcome(name);
        if (!outcome) {
            throw EResultFormatError("results: unknown outcome \"" + name.substr(0, 40) + "\"");
        }
        return *outcome;
    }

    std::string TakeId() {
        std::string id = Take("id");
        RequireValidId(id);
        return id;
    }

    void Finish() {
        // FRest must be exactly the end line, so bytes after "end\n", or an unexpected key at this
        // point, fail here.
        if (FRest != EndLine) {
            throw EResultFormatError("results: the file does not end with its end line");
        }
    }

private:
    std::string_view FRest;
    std::size_t FItems = 0;
};

// Writes `bytes` under a dot-name in `dir`, syncs it, renames it to `name` and syncs the folder
// (the syncs only when asked for).
std::string WriteRecordFile(const std::string& dir, const std::string& name, std::string_view bytes,
                            TResultSync sync) {
    // Each helper returns an empty string on success and a reason otherwise; the folder is made
    // when missing and then checked.
    const std::string made = MakePrivateDirectory(dir);
    if (!made.empty()) {
        throw EInOutError("results: folder " + dir + " cannot be created: " + made);
    }
    const std::string fault = PrivateDirectoryFault(dir);
    if (!fault.empty()) {
        throw EInOutError("results: folder " + dir + " " + fault);
    }
    // Sixteen hex digits plus the terminating NUL fill the 17 bytes; the random part keeps
    // concurrent writers apart on temporary names.
    char random[17];
    std::snprintf(random, sizeof random, "%016llx", static_cast<unsigned long long>(RandomBits()));
    const std::string tmpPath = dir + "/.tmp-" + random;
    const std::string path = dir + "/" + name;
    {
        // The block ends the handle's life before the folder is synced below.
        FileHandle file = FileHandle::CreateNew(tmpPath, 0600, false);
        try {
            file.WriteAll(bytes);
            if (sync == TResultSync::Synced) {
                SyncFile(file);
            }
            // The rename comes only after the bytes, and when Synced their sync, are done, so the
            // final name only ever shows a complete file; any failure deletes the temporary file
            // and rethrows.
            RenamePath(tmpPath, path);
        } catch (...) {
            DeleteFile(tmpPath);
            throw;
        }
    }
    if (sync == TResultSync::Synced) {
        SyncDirectory(dir);
    }
    return path;
}

} // namespace

std::string_view OutcomeName(TResultOutcome outcome) noexcept {
    return OutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<TResultOutcome> ParseOutcome(std::string_view name) noexcept {
    for (std::size_t i = 0; i < OutcomeNames.size(); ++i) {
        if (OutcomeNames[i] == name) {
            return static_cast<TResultOutcome>(i);
        }
    }
    return std::nullopt;
}

bool ValidResultId(std::string_view id) noexcept {
    // A leading '.' is refused so that an id never looks like a temporary dot-name, and '/' is not
    // in the allowed set; "a.b-c_1" passes, ".x" and "a/b" fail.
    if (id.empty() || id.size() > MaxIdBytes || id[0] == '.') {
        return false;
    }
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Writes quiz and student only when present and repeats the recipient and name/value items, in
// exactly the order DecodeResultRecord reads them; changing one order without the other breaks
// reading back.
std::string EncodeResultRecord(const TResultRecord& record) {
    RequireValidId(record.Id);
    std::string out(RecordMagic);
    AppendItem(out, "id", record.Id);
    AppendItem(out, "received", std::to_string(record.Received));
    if (record.Quiz) {
        AppendItem(out, "quiz", *record.Quiz);
    }
    if (record.Student) {
        AppendItem(out, "student", *record.Student);
    }
    for (const std::string& address : record.Recipients) {
        AppendItem(out, "recipient", address);
    }
    AppendItem(out, "outcome", OutcomeName(record.Outcome));
    AppendItem(out, "reason", record.Reason);
    for (const TResultField& field : record.Fields) {
        AppendItem(out, "name", field.Name);
        AppendItem(out, "value", field.Value);
    }
    out += EndLine;
    return out;
}

std::string EncodeOutcomeChange(const TOutcomeChange& change) {
    RequireValidId(change.Id);
    std::string out(ChangeMagic);
    AppendItem(out, "id", change.Id);
    AppendItem(out, "outcome", OutcomeName(change.Outcome));
    AppendItem(out, "reason", change.Reason);
    AppendItem(out, "changed", std::to_string(change.Changed));
    out += EndLine;
    return out;
}

TResultRecord DecodeResultRecord(std::string_view bytes) {
    TItemReader reader(bytes, RecordMagic);
    TResultRecord record;
    record.Id = reader.TakeId();
    record.Received = reader.TakeNumber("received");
    record.Quiz = reader.TakeOptional("quiz");
    record.Student = reader.TakeOptional("student");
    // Recipients and fields repeat until another key comes next; a name not followed by a value
    // item throws.
    while (reader.PeekKey() == "recipient") {
        record.Recipients.push_back(reader.Take("recipient"));
    }
    record.Outcome = reader.TakeOutcome();
    record.Reason = reader.Take("reason");
    while (reader.PeekKey() == "name") {
        TResultField field;
        field.Name = reader.Take("name");
        field.Value = reader.Take("value");
        record.Fields.push_back(std::move(field));
    }
    reader.Finish();
    return record;
}

TOutcomeChange DecodeOutcomeChange(std::string_view bytes) {
    TItemReader reader(bytes, ChangeMagic);
    TOutcomeChange change;
    change.Id = reader.TakeId();
    change.Outcome = reader.TakeOutcome();
    change.Reason = reader.Take("reason");
    change.Changed = reader.TakeNumber("changed");
    reader.Finish();
    return change;
}

std::string WriteResultFile(const std::string& dir, const TResultRecord& record, TResultSync sync) {
    const std::string bytes = EncodeResultRecord(record);
    // The file name is the id plus ".result", so writing the same id again replaces the earlier
    // file at the rename.
    return WriteRecordFile(dir, record.Id + ".result", bytes, sync);
}

std::string WriteOutcomeChangeFile(const std::string& dir, const TOutcomeChange& change,
                                   TResultSync sync) {
    const std::string bytes = EncodeOutcomeChange(change);
    // Eight hex digits of random bits (plus NUL in 9 bytes) give separate names to changes of one
    // id at the same second, e.g. "q1.42.0a1b2c3d.change".
    char random[9];
    std::snprintf(random, sizeof random, "%08llx",
                  static_cast<unsigned long long>(RandomBits() & 0xffffffffull));
    return WriteRecordFile(
        dir, change.Id + "." + std::to_string(change.Changed) + "." + random + ".change", bytes,
        sync);
}

std::string FormatResultTime(std::int64_t utcSeconds) {
    using namespace std::chrono;
    // Flooring to days and subtracting gives the time of day, which stays in range for negative
    // times too; 90061 gives "1970-01-02T01:01:01Z".
    const sys_seconds time{seconds(utcSeconds)};
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss<seconds> clock(time - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                  static_cast<long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text;
}

std::optional<std::int64_t> ParseResultDate(std::string_view text) noexcept {
    using namespace std::chrono;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    // Returns -1 at the first non-digit, so "20x4-01-01" fails; at most four digits cannot
    // overflow int.
    const auto number = [&](std::size_t from, std::size_t count) -> int {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return -1;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int y = number(0, 4);
    const int m = number(5, 2);
    const int d = number(8, 2);
    if (y < 0 || m < 0 || d < 0) {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(m)),
                              day(static_cast<unsigned>(d))};
    // ok() rejects month 0 or 13 and a day past the month's length, such as day 29 of February in
    // a year that is not a leap year.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Days since the epoch times 86400; "1970-01-02" gives 86400.
    return sys_days(date).time_since_epoch().count() * std::int64_t{86400};
}

} // namespace zd
