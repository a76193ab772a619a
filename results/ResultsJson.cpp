#include "results/ResultsJson.h"

#include <cstdio>

namespace zd {

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (shortest form, no surrogates,
// at most U+10FFFF), or 0 when it does not start with one.
std::size_t Utf8SequenceLength(std::string_view text) {
    // byte(0) is read before any size check, so the caller must pass non-empty text. AppendString
    // only passes a suffix starting at a valid index.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The low and high bounds narrow only the second byte. After E0 it must be A0-BF (no overlong
    // forms), after ED 80-9F (no surrogates), after F0 90-BF, and after F4 80-8F (at most
    // U+10FFFF). For example, ED A0 80 gives 0 because A0 is above 9F.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size check runs before byte(1), so a lead byte at the very end gives 0 without reading
    // past the text.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void AppendEscape(std::string& out, unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", code);
    out += escape;
}

void AppendString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text.substr(i));
            if (length == 0) {
                AppendEscape(out, 0xDC00u + c);
                ++i;
            } else {
                out += text.substr(i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                AppendEscape(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void AppendOptional(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        AppendString(out, *text);
    } else {
        out += "null";
    }
}

void AppendRecord(std::string& out, const TResultRecord& record) {
    out += "{\"id\":";
    AppendString(out, record.Id);
    out += ",\"received\":";
    AppendString(out, FormatResultTime(record.Received));
    out += ",\"quiz\":";
    AppendOptional(out, record.Quiz);
    out += ",\"student\":";
    AppendOptional(out, record.Student);
    out += ",\"recipients\":[";
    for (std::size_t i = 0; i < record.Recipients.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        AppendString(out, record.Recipients[i]);
    }
    out += "],\"outcome\":";
    AppendString(out, OutcomeName(record.Outcome));
    out += ",\"reason\":";
    AppendString(out, record.Reason);
    out += ",\"fields\":[";
    for (std::size_t i = 0; i < record.Fields.size(); ++i) {
        // Each field is a two-element array [name,value], so the order and any repeated names
        // survive.
        out += i > 0 ? ",[" : "[";
        AppendString(out, record.Fields[i].Name);
        out += ',';
        AppendString(out, record.Fields[i].Value);
        out += ']';
    }
    out += "]}";
}

// The reader: exactly the shape the writer makes, nothing more.
class TJsonReader {
public:
    explicit TJsonReader(std::string_view text)
        : FText(text) {}

    // Matching is exact, byte for byte, with no whitespace skipped. substr clamps at the end, so a
    // short remainder just fails to match.
    void Expect(std::string_view token) {
        if (FText.substr(FPos, token.size()) != token) {
            Fail("expected " + std::string(token));
        }
        FPos += token.size();
    }

    bool Accept(std::string_view token) {
        if (FText.substr(FPos, token.size()) == token) {
            FPos += token.size();
            return true;
        }
        return false;
    }

    bool AtEnd() const { return FPos == FText.size(); }

    // null is tried first; anything else must be a string, or String fails.
    std::optional<std::string> OptionalString() {
        if (Accept("null")) {
            return std::nullopt;
        }
        return String();
    }

    std::string String() {
        Expect("\"");
        std::string out;
        for (;;) {
            if (FPos >= FText.size()) {
                Fail("a string is not closed");
            }
            const unsigned char c = static_cast<unsigned char>(FText[FPos]);
            if (c == '"') {
                ++FPos;
                return out;
            }
            if (c < 0x20) {
                Fail("a control byte inside a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++FPos;
                continue;
            }
            ++FPos;
            if (FPos >= FText.size()) {
                Fail("an escape is cut off");
            }
            const char kind = FText[FPos++];
            switch (kind) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                AppendUnicodeEscape(out);
                break;
            default:
                Fail("an unknown escape");
            }
        }
    }

    // The position in the message is FPos at the time of the check, after any bytes already
    // consumed.
    [[noreturn]] void Fail(const std::string& what) const {
        throw EResultsJsonError("json: " + what + " at byte " + std::to_string(FPos));
    }

private:
    unsigned Hex4() {
        // FPos never exceeds FText.size() when this runs, so the subtraction cannot wrap.
        if (FText.size() - FPos < 4) {
            Fail("a \\u escape is cut off");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = FText[FPos++];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                Fail("a bad \\u escape");
            }
            // Example: the digits 00e9 accumulate to 0xE9.
            code = code * 16 + digit;
        }
        return code;
    }

    void AppendUnicodeEscape(std::string& out) {
        unsigned code = Hex4();
        if (code >= 0xDC80 && code <= 0xDCFF) {
            out += static_cast<char>(code - 0xDC00); // a byte that was not UTF-8
            return;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            Expect("\\u");
            const unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                Fail("a high surrogate without its low half");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            Fail("a lone low surrogate that stands for no byte");
        }
        AppendUtf8(out, code);
    }

    // code is at most 0x10FFFF here, since it is either a single Hex4 value or a combined pair.
    // Example: 0xE9 becomes C3 A9.
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // FText is only a view, so the text passed to the constructor must outlive the reader.
    std::string_view FText;
    std::size_t FPos = 0;
};

// text is the already unescaped string. The length check runs before digits reads its fixed
// positions, so no index passes the end. The result is ParseResultDate's value plus the seconds of
// the day: T01:02:03Z adds 3723.
std::int64_t ParseReceived(TJsonReader& reader, const std::string& text) {
    // "YYYY-MM-DDTHH:MM:SSZ": the day by ParseResultDate, the clock by hand.
    const auto digits = [&](std::size_t from) -> int {
        const char a = text[from];
        const char b = text[from + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') {
            reader.Fail("a bad time");
        }
        return (a - '0') * 10 + (b - '0');
    };
    if (text.size() != 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z') {
        reader.Fail("a bad time");
    }
    const std::optional<std::int64_t> day = ParseResultDate(std::string_view(text).substr(0, 10));
    const int h = digits(11);
    const int m = digits(14);
    const int s = digits(17);
    // A second of 60 is refused, as is any hour above 23 or minute above 59.
    if (!day || h > 23 || m > 59 || s > 59) {
        reader.Fail("a bad time");
    }
    return *day + h * 3600 + m * 60 + s;
}

TResultRecord ReadRecord(TJsonReader& reader) {
    TResultRecord record;
    reader.Expect("{\"id\":");
    record.Id = reader.String();
    reader.Expect(",\"received\":");
    record.Received = ParseReceived(reader, reader.String());
    reader.Expect(",\"quiz\":");
    record.Quiz = reader.OptionalString();
    reader.Expect(",\"student\":");
    record.Student = reader.OptionalString();
    reader.Expect(",\"recipients\":[");
    // Accept("]") handles an empty list. Otherwise strings are read while a comma follows, and
    // then the closing bracket is required.
    if (!reader.Accept("]")) {
        do {
            record.Recipients.push_back(reader.String());
        } while (reader.Accept(","));
        reader.Expect("]");
    }
    reader.Expect(",\"outcome\":");
    const std::string outcome = reader.String();
    // ParseOutcome returns nothing for a name it does not know, and that fails the read.
    const std::optional<TResultOutcome> parsed = ParseOutcome(outcome);
    if (!parsed) {
        reader.Fail("an unknown outcome");
    }
    record.Outcome = *parsed;
    reader.Expect(",\"reason\":");
    record.Reason = reader.String();
    reader.Expect(",\"fields\":[");
    if (!reader.Accept("]")) {
        do {
            TResultField field;
            reader.Expect("[");
            field.Name = reader.String();
            reader.Expect(",");
            field.Value = reader.String();
            reader.Expect("]");
            record.Fields.push_back(std::move(field));
        } while (reader.Accept(","));
        reader.Expect("]");
    }
    reader.Expect("}");
    return record;
}

} // namespace

std::string WriteResultsJson(const std::vector<TResultRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Two records come out as "[" LF rec "," LF rec LF "]" LF.
        out += i > 0 ? ",\n" : "\n";
        AppendRecord(out, records[i]);
    }
    out += records.empty() ? "]\n" : "\n]\n";
    return out;
}

std::vector<TResultRecord> ReadResultsJson(std::string_view text) {
    TJsonReader reader(text);
    std::vector<TResultRecord> records;
    reader.Expect("[");
    // This mirrors the writer: each record follows LF, and a non-empty list closes with LF "]".
    // The final LF is required in both cases, so "[]" without it fails.
    if (!reader.Accept("]")) {
        do {
            reader.Expect("\n");
            records.push_back(ReadRecord(reader));
        } while (reader.Accept(","));
        reader.Expect("\n]");
    }
    reader.Expect("\n");
    // Nothing may follow the final LF.
    if (!reader.AtEnd()) {
        reader.Fail("bytes after the document");
    }
    return records;
}

} // namespace zd
