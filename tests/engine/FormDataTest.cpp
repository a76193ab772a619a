/*
 * Checks the form-data helpers: URL decoding and encoding, hex digit detection, and the listing of
 * field names. Field lookup in "name=value&..." text is checked both by a plain scan and through
 * the indexed TFormFields, which must agree on every case.
 */
#include "engine/FormData.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zd {
namespace {

struct CodecCase {
    const char* name;
    std::string input;
    std::string want;
};

// Malformed or short escapes stay as written. Decoding is a single pass, so %2541 gives %41, not
// A.
TEST(FormDataTest, UrlDecode) {
    const CodecCase cases[] = {
        {"plus, escapes, short escape at end", "a+b%41%4", "a bA%4"},
        {"not hex", "%zz", "%zz"},
        {"escape at very end", "x%41", "xA"},
        {"lower-case hex", "%2f%2F", "//"},
        {"lone percent", "%", "%"},
        {"percent and one digit", "%4", "%4"},
        {"one hex digit then not", "%4g", "%4g"},
        {"zero byte", "a%00b", std::string("a\0b", 3)},
        {"high byte", "%FF", "\xFF"},
        {"escape is not decoded twice", "%2541", "%41"},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlDecode(c.input), c.want);
    }
}

// Letters, digits, '.', '/' and '\' stay as they are, and a blank becomes '+'. '-', '_', '~', the
// reserved signs, control bytes and high bytes become %XX in upper-case hex. Each input must also
// survive the round trip.
TEST(FormDataTest, UrlEncode) {
    const CodecCase cases[] = {
        {"blank and hyphen", "a b-c", "a+b%2Dc"},
        {"client path", "C:\\x.txt", "C%3A\\x.txt"},
        {"kept characters", "./\\09AZaz", "./\\09AZaz"},
        {"reserved", "&=+%_~", "%26%3D%2B%25%5F%7E"},
        {"control and high bytes", std::string("\r\n\0\xFF", 4), "%0D%0A%00%FF"},
        {"empty", "", ""},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UrlEncode(c.input), c.want);
        EXPECT_EQ(UrlDecode(UrlEncode(c.input)), c.input);
    }
}

TEST(FormDataTest, IsHexDigit) {
    std::string hex;
    // Tries all 256 byte values, so no byte outside 0-9, A-F and a-f may count as hex.
    for (int c = 0; c < 256; ++c) {
        if (IsHexDigit(static_cast<char>(c))) {
            hex += static_cast<char>(c);
        }
    }
    EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
}

TEST(FormDataTest, LookupField) {
    struct Case {
        const char* name;
        std::string field, data, want;
    };
    // Repeated names join their values with CR LF. Names and values are decoded and trimmed, and
    // names compare case-blind. A part without '=', even an empty one between ampersands, becomes
    // part of the next name. A "#1NOT_AVAILABLE#1" value is dropped only when it comes last.
    const Case cases[] = {
        {"repeated, case-blind", "name", "Name=x&b=1&NAME=y", "x\r\ny"},
        {"missing gives default", "c", "a=1", "d"},
        {"empty value is not default", "a", "a=&b=2", ""},
        {"value trimmed", "a", "a=+x+", "x"},
        {"key trimmed and encoded name", " my field ", "My+Field=1", "1"},
        {"three in order", "a", "a=1&a=2&a=3", "1\r\n2\r\n3"},
        {"decoded value", "q", "q=%26%3D%0D%0A", "&="},
        {"pair without = runs into next name", "b", "x&b=2", "d"},
        {"pair without = joins names", "x&b", "x&b=2", "2"},
        {"trailing marker dropped", "a", "a=1&a=%231NOT_AVAILABLE%231", "1"},
        {"marker in the middle kept", "a", "a=1&a=%231NOT_AVAILABLE%231&a=2",
         "1\r\n#1NOT_AVAILABLE#1\r\n2"},
        {"empty data", "a", "", "d"},
        {"empty name matches empty key", "", "=v", "v"},
        {"leading ampersands join the first name", "a", "&&a=1&&", "d"},
        {"stray ampersands after a pair", "a", "b=2&&&a=1&&", "d"},
        {"ampersands after the last pair", "a", "a=1&&", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupField(c.field, c.data, "d"), c.want);
        // The indexed form data answers every case as the scan does.
        EXPECT_EQ(TFormFields(c.data).Lookup(c.field, "d"), c.want);
    }
}

// Assigning new text indexes it again: the old keys vanish, Names follows the new text, and Clear
// leaves the fields empty.
TEST(FormDataTest, IndexedFieldsFollowTheTextAsItStands) {
    TFormFields fields("a=1&b=2");
    EXPECT_EQ(fields.Lookup("a", "d"), "1");
    fields = std::string("a=3&c=4");
    EXPECT_EQ(fields.Lookup("a", "d"), "3");
    EXPECT_EQ(fields.Lookup("b", "d"), "d");
    EXPECT_EQ(fields.Names(), (std::vector<std::string>{"a", "c"}));
    fields.Clear();
    EXPECT_EQ(fields.Lookup("a", "d"), "d");
    EXPECT_TRUE(fields.Empty());
}

TEST(FormDataTest, ExtractFieldNames) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> want;
    };
    // Only adjacent repeats collapse into one name. An empty first name is skipped, but a later
    // one is listed. A trailing part without '=' gives no name, and names are decoded with their
    // case kept.
    const Case cases[] = {
        {"adjacent repeats once, later repeats again", "a=1&a=2&b=3&a=4&c", {"a", "b", "a"}},
        {"empty name at start skipped", "=1&b=2", {"b"}},
        {"empty name after another listed", "b=2&=1", {"b", ""}},
        {"decoded, case kept", "A+b=1&a%20b=2", {"A b", "a b"}},
        {"nothing", "", {}},
        {"only separators", "&&&", {}},
        {"name before first =", "a=b=c", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExtractFieldNames(c.data), c.want);
    }
}

} // namespace
} // namespace zd
