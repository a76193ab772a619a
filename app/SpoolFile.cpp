/*
 * Writes and parses the text of one spool file: a magic line, one "Name: value" line per field, an
 * empty line, then the message bytes as they are. WriteSpoolRecord escapes each text field with
 * EscapeSpoolField so that it stays on one line. ReadSpoolHeader walks the header lines, unescapes
 * them with UnescapeSpoolField, parses numbers strictly and uses TSeen to reject a repeated or
 * missing field. ReadSpoolRecord runs ReadSpoolHeader and then checks that the rest of the text is
 * exactly Size bytes long. Every format fault surfaces as ESpoolFormatError.
 */
#include "app/SpoolFile.h"

#include <charconv>

namespace zd {

namespace {

// Compared against the whole first line, so any other version number or trailing text on that line
// is refused.
constexpr std::string_view Magic = "ZDSPOOL 1";

bool IsControl(unsigned char byte) noexcept {
    // Only bytes 0x00 to 0x1F and DEL count; bytes 0x80 and above are ordinary, so UTF-8 text
    // passes through unescaped.
    return byte < 0x20 || byte == 0x7f;
}

// Gives the value of one hex digit in either case, or -1 so that the caller can reject the escape.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\n");
}

// A strict decimal parse. from_chars takes no leading '+' or blanks, the '-' test refuses
// negatives even for signed types, and the end test refuses trailing text. So "12x" or "-5"
// throws, and so does a value beyond TNumber's range (result_out_of_range).
template <typename TNumber>
TNumber ParseNumber(std::string_view name, std::string_view text) {
    TNumber value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size()) {
        throw ESpoolFormatError("spool file: " + std::string(name) + " is not a number");
    }
    return value;
}

// The fields the reader has met, so that a field given twice or missing is told.
struct TSeen {
    bool Created = false, Attempts = false, Next = false, Delay = false, Quiz = false,
         Student = false, Sender = false, Reason = false, Size = false;
};

// Each single-valued field passes through here before it is parsed, so a second occurrence throws
// even when both values agree.
void MarkOnce(bool& seen, std::string_view name) {
    if (seen) {
        throw ESpoolFormatError("spool file: " + std::string(name) + " given twice");
    }
    seen = true;
}

} // namespace

// A backslash is doubled and each control byte becomes \xHH with upper-case digits: a tab (0x09)
// becomes \x09, and a\b becomes a\\b. The output is never shorter than the input, hence the
// reserve.
std::string EscapeSpoolField(std::string_view value) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (IsControl(byte)) {
            out += "\\x";
            out += Hex[byte >> 4];
            out += Hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string UnescapeSpoolField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // EscapeSpoolField never writes a raw control byte, so one found here means the field was
        // not written by it.
        if (IsControl(static_cast<unsigned char>(c))) {
            throw ESpoolFormatError("spool file: control byte in a field");
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // The doubled backslash is tested first, so the field \\x41 yields the text \x41 and not
        // "A".
        if (i + 1 < field.size() && field[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        // Both hex digits must lie inside the field; \x4 at the end of the field, or \xG1, falls
        // through to the bad-escape throw.
        if (i + 3 < field.size() && field[i + 1] == 'x' && HexValue(field[i + 2]) >= 0 &&
            HexValue(field[i + 3]) >= 0) {
            out += static_cast<char>(HexValue(field[i + 2]) * 16 + HexValue(field[i + 3]));
            i += 3;
            continue;
        }
        throw ESpoolFormatError("spool file: bad escape in a field");
    }
    return out;
}

// Fields go out in the order the header comment shows. Numbers are written with to_string and text
// fields are escaped, with one Recipient line per element; an empty list writes no Recipient line,
// which ReadSpoolHeader then refuses. Size is the message's byte count, and the message follows
// the empty line unescaped.
std::string WriteSpoolRecord(const TSpoolRecord& record) {
    std::string out;
    out.reserve(record.Message.size() + 512);
    out.append(Magic).append("\n");
    AppendField(out, "Created", std::to_string(record.Created));
    AppendField(out, "Attempts", std::to_string(record.Attempts));
    AppendField(out, "Next", std::to_string(record.NextAttempt));
    AppendField(out, "Delay", std::to_string(record.Delay));
    AppendField(out, "Quiz", EscapeSpoolField(record.QuizName));
    AppendField(out, "Student", EscapeSpoolField(record.Student));
    AppendField(out, "Sender", EscapeSpoolField(record.Sender));
    for (const std::string& recipient : record.Recipients) {
        AppendField(out, "Recipient", EscapeSpoolField(recipient));
    }
    AppendField(out, "Reason", EscapeSpoolField(record.LastReason));
    AppendField(out, "Size", std::to_string(record.Message.size()));
    out.append("\n").append(record.Message);
    return out;
}

TSpoolRecord ReadSpoolRecord(std::string_view text) {
    TSpoolSizes sizes;
    TSpoolRecord record = ReadSpoolHeader(text, sizes);
    // HeaderBytes sits just past a newline found in text, so it never exceeds text.size() and the
    // subtraction cannot wrap. Example: a 180-byte header with Size 1000 needs exactly 1180 bytes
    // of text; 1179 or 1181 bytes throws.
    if (sizes.MessageBytes > SpoolMaxMessageBytes ||
        text.size() - sizes.HeaderBytes != sizes.MessageBytes) {
        throw ESpoolFormatError("spool file: the message is not " +
                                std::to_string(sizes.MessageBytes) + " bytes long");
    }
    record.Message.assign(text.substr(sizes.HeaderBytes));
    return record;
}

TSpoolRecord ReadSpoolHeader(std::string_view text, TSpoolSizes& sizes) {
    const std::size_t magicEnd = text.find('\n');
    if (magicEnd == std::string_view::npos || text.substr(0, magicEnd) != Magic) {
        throw ESpoolFormatError("spool file: not a spool file of this version");
    }
    TSpoolRecord record;
    TSeen seen;
    std::size_t size = 0;
    std::size_t pos = magicEnd + 1;
    for (;;) {
        // Lines end at "\n" only; a "\r" left in a value is a control byte, so unescaping or
        // number parsing then throws.
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            throw ESpoolFormatError("spool file: the header does not end");
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) {
            break;
        }
        // The split is at the first ": ", so a value may itself contain ": ".
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            throw ESpoolFormatError("spool file: a header line without a field name");
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        if (name == "Created") {
            MarkOnce(seen.Created, name);
            record.Created = ParseNumber<std::int64_t>(name, value);
        } else if (name == "Attempts") {
            MarkOnce(seen.Attempts, name);
            record.Attempts = ParseNumber<std::int32_t>(name, value);
        } else if (name == "Next") {
            MarkOnce(seen.Next, name);
            record.NextAttempt = ParseNumber<std::int64_t>(name, value);
        } else if (name == "Delay") {
            MarkOnce(seen.Delay, name);
            record.Delay = ParseNumber<std::int32_t>(name, value);
        } else if (name == "Quiz") {
            MarkOnce(seen.Quiz, name);
            record.QuizName = UnescapeSpoolField(value);
        } else if (name == "Student") {
            MarkOnce(seen.Student, name);
            record.Student = UnescapeSpoolField(value);
        } else if (name == "Sender") {
            MarkOnce(seen.Sender, name);
            record.Sender = UnescapeSpoolField(value);
        } else if (name == "Recipient") {
            // Recipient may repeat, so it has no MarkOnce; its count is capped at
            // SpoolMaxRecipients instead.
            if (record.Recipients.size() >= SpoolMaxRecipients) {
                throw ESpoolFormatError("spool file: too many recipients");
            }
            record.Recipients.push_back(UnescapeSpoolField(value));
        } else if (name == "Reason") {
            MarkOnce(seen.Reason, name);
            record.LastReason = UnescapeSpoolField(value);
        } else if (name == "Size") {
            MarkOnce(seen.Size, name);
            size = ParseNumber<std::size_t>(name, value);
        } else {
            // The unknown name comes from the file, so it is escaped before it goes into the
            // message.
            throw ESpoolFormatError("spool file: unknown field " + EscapeSpoolField(name));
        }
    }
    // Quiz, Student and Reason are optional and stay empty when absent; these six fields must all
    // appear.
    if (!(seen.Created && seen.Attempts && seen.Next && seen.Delay && seen.Sender && seen.Size)) {
        throw ESpoolFormatError("spool file: a required field is missing");
    }
    if (record.Recipients.empty()) {
        throw ESpoolFormatError("spool file: no recipient");
    }
    // pos lies just past the empty line, so HeaderBytes counts the whole header including that
    // line.
    sizes.HeaderBytes = pos;
    sizes.MessageBytes = size;
    return record;
}

} // namespace zd
