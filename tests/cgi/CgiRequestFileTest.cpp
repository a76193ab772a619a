// The standard CGI request file as bytes: names, the variable block both ways, the head parser,
// the look-up, and the Content-Length line of a relayed response.
#include "cgi/CgiRequestFile.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zd {
namespace {

using namespace std::string_literals;

// RequestFileName joins base, "_C_", id and "_REQ". ResponseFileName replaces only the last three
// bytes with "OUT", whatever they were, so a name shorter than three bytes becomes just "OUT".
TEST(RequestFile, NamesTable) {
    EXPECT_EQ(RequestFileName("/srv/cgi/Temp/zdmail", "00AF"), "/srv/cgi/Temp/zdmail_C_00AF_REQ");
    struct Case {
        const char* name;
        std::string request;
        std::string want;
    };
    const Case cases[] = {
        {"request file", "/t/zdmail_C_00AF_REQ", "/t/zdmail_C_00AF_OUT"},
        {"the last three bytes only", "/t/REQ_C_REQ", "/t/REQ_C_OUT"},
        {"shorter than three", "ab", "OUT"},
        {"empty", "", "OUT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResponseFileName(c.request), c.want);
    }
}

// Only "%", CR and LF are encoded, as %25, %0D and %0A; every other byte passes unchanged. Each
// case also decodes back to its entry, so the two functions are exact inverses on written lines.
TEST(RequestFile, VariableEncodingTable) {
    struct Case {
        const char* name;
        std::string entry;
        std::string line;
    };
    const Case cases[] = {
        {"plain", "QUERY_STRING=a=1&b=2", "QUERY_STRING=a=1&b=2"},
        {"CR LF in a value", "PATH_INFO=/x\r\nA=b\r\n\r\n", "PATH_INFO=/x%0D%0AA=b%0D%0A%0D%0A"},
        {"a lone CR and a lone LF", "X=\r.\n", "X=%0D.%0A"},
        {"percent signs", "QUERY_STRING=a%40b%0D", "QUERY_STRING=a%2540b%250D"},
        {"a trailing percent", "X=100%", "X=100%25"},
        {"high and zero-free bytes pass", "X=\xE9\x01\t", "X=\xE9\x01\t"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeRequestVariable(c.entry), c.line);
        EXPECT_EQ(DecodeRequestVariable(c.line), c.entry);
    }
}

// Decoding accepts lower-case hex and keeps incomplete or unknown codes as text. It works in one
// pass, so "%2541" gives "%41" and not "A".
TEST(RequestFile, DecodingLeavesWhatNoWriterEncodedTable) {
    struct Case {
        const char* name;
        std::string line;
        std::string want;
    };
    const Case cases[] = {
        {"lower-case codes", "X=%0d%0a%25", "X=\r\n%"},
        {"a code cut at the end", "X=%0", "X=%0"},
        {"a lone percent at the end", "X=%", "X=%"},
        {"an unknown code", "X=%41%2", "X=%41%2"},
        {"a decoded percent starts no new code", "X=%2541", "X=%41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeRequestVariable(c.line), c.want);
    }
}

// Empty entries are dropped. Each line ends in CR LF, the marker line comes last, and an empty
// line closes the block, even when there are no entries.
TEST(RequestFile, BlockIsTheLinesTheMarkerAndAnEmptyLine) {
    EXPECT_EQ(EncodeVariableBlock({"A=1", "", "B=x\ny"}),
              "A=1\r\nB=x%0Ay\r\nVESPER_CGI_DEBUG=true\r\n\r\n");
    EXPECT_EQ(EncodeVariableBlock({}), "VESPER_CGI_DEBUG=true\r\n\r\n");
}

// Lines end only at CR LF, and the first empty line ends the head. BodyOffset is the index just
// after that line, for example 5 + 5 + 2 = 12 in the first row. Without a complete empty line, the
// result is empty.
TEST(RequestFile, HeadParserTable) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::vector<std::string>> want; // none: the head is not complete yet
        std::size_t bodyOffset;
    };
    const Case cases[] = {
        {"variables and a body", "A=1\r\nB=2\r\n\r\nbody", std::vector<std::string>{"A=1", "B=2"},
         12},
        {"the body may hold empty lines", "A=1\r\n\r\n\r\n\r\n", std::vector<std::string>{"A=1"},
         7},
        {"encoded line ends stay in their value", "P=%0D%0A%0D%0A\r\nQ=2\r\n\r\n",
         std::vector<std::string>{"P=\r\n\r\n", "Q=2"}, 23},
        {"no variable at all", "\r\nbody", std::vector<std::string>{}, 2},
        {"cut before the empty line", "A=1\r\nB=2\r\n", std::nullopt, 0},
        {"cut inside the empty line", "A=1\r\n\r", std::nullopt, 0},
        {"a lone LF ends no line", "A=1\nB=2\r\n\r\n", std::vector<std::string>{"A=1\nB=2"}, 11},
        {"empty", "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TRequestFileHead> head = ParseRequestFileHead(c.bytes);
        ASSERT_EQ(head.has_value(), c.want.has_value());
        if (head) {
            EXPECT_EQ(head->Variables, *c.want);
            EXPECT_EQ(head->BodyOffset, c.bodyOffset);
        }
    }
}

// The entries include literal "%0d%0a" text, a lone "%" and an empty name. All must come back
// exactly as given, with the marker last and the body starting right after the block.
TEST(RequestFile, WrittenBlocksReadBackWhole) {
    const std::vector<std::string> entries = {"QUERY_STRING=" + std::string(300, 'q'),
                                              "PATH_INFO=/x%0d%0aA=b\r\n\r\nC=d", "HTTP_COOKIE=%",
                                              "=odd", "A=\r\n\r\n"};
    const std::string block = EncodeVariableBlock(entries);
    const auto head = ParseRequestFileHead(block + "a=1&b=2");
    ASSERT_TRUE(head);
    std::vector<std::string> want = entries;
    want.emplace_back(RequestFileMarker);
    EXPECT_EQ(head->Variables, want);
    EXPECT_EQ(head->BodyOffset, block.size());
}

// Names compare without regard to case and must match the whole part before the first "="; the
// first matching entry wins. An entry without "=" never matches, and an empty value is still
// found.
TEST(RequestFile, LookupTable) {
    const std::vector<std::string> variables = {"QUERY_STRING=" + std::string(300, 'q'),
                                                "CONTENT_LENGTH=",
                                                "SERVER=one",
                                                "SERVER_NAME=two",
                                                "server_port=80",
                                                "SERVER_NAME=second",
                                                "NOVALUE"};
    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"a long value comes whole", "QUERY_STRING", std::string(300, 'q')},
        {"present but empty", "CONTENT_LENGTH", ""},
        {"a name is no prefix of a longer one", "SERVER", "one"},
        {"the first entry of a name", "SERVER_NAME", "two"},
        {"names compare without regard to case", "SERVER_PORT", "80"},
        {"absent", "REMOTE_ADDR", std::nullopt},
        {"an entry without '='", "NOVALUE", std::nullopt},
        {"a prefix of a name", "SERVER_NAM", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupRequestVariable(variables, c.key), c.want);
    }
}

// The size is that of the whole file, so the body length is the size minus the bytes up to the end
// of the empty line: 100000 − 7 = 99993. The line goes before the first empty line, even when the
// head already has a Content-Length. Without an empty line the text is returned unchanged.
TEST(RequestFile, ContentLengthSpliceTable) {
    struct Case {
        const char* name;
        std::string first;
        std::int64_t size;
        std::string want;
    };
    const Case cases[] = {
        {"after the last header line", "HTTP/1.0 200 OK\r\nA:b\r\n\r\nhi", 26,
         "HTTP/1.0 200 OK\r\nA:b\r\nContent-Length: 2\r\n\r\nhi"},
        {"the body beyond the first block counts", "A:b\r\n\r\nhi", 100000,
         "A:b\r\nContent-Length: 99993\r\n\r\nhi"},
        {"an empty body", "A:b\r\n\r\n", 7, "A:b\r\nContent-Length: 0\r\n\r\n"},
        {"even beside a length of its own", "Content-Length: 9\r\n\r\nab", 23,
         "Content-Length: 9\r\nContent-Length: 2\r\n\r\nab"},
        {"the first empty line", "A:b\r\n\r\nx\r\n\r\n", 12,
         "A:b\r\nContent-Length: 5\r\n\r\nx\r\n\r\n"},
        {"no empty line: unchanged", "A:b\r\nbody", 9, "A:b\r\nbody"},
        {"empty", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpliceContentLength(c.first, c.size), c.want);
    }
}

} // namespace
} // namespace zd
