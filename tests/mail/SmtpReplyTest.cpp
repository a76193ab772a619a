// The SMTP reply reader on its own: replies cut from pieces as they arrive.

#include "mail/SmtpReply.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zd {
namespace {

// After each piece, every complete reply is taken. A line whose three-digit code is followed by
// '-' continues the reply; any other line, garbage included, ends it. "25-" has only two digits,
// so it ends at once.
TEST(SmtpReplyReader, CutsRepliesFromPieces) {
    struct Case {
        const char* name;
        // Example: in "taking the rest starts afresh", "250-a\r\n" stays held. "<all>" returns it,
        // and "2\n" then stands as a reply of its own.
        std::vector<std::string> pieces; // replies are taken after each; "<all>" takes the rest
        std::vector<std::string> want;   // replies and taken rests, in order
        std::string wantHeld;
    };
    const Case cases[] = {
        {"one reply", {"220 ok\r\n"}, {"220 ok\r\n"}, ""},
        {"split inside the code and the line end", {"22", "0 ok\r", "\n"}, {"220 ok\r\n"}, ""},
        {"multi-line reply in pieces of lines",
         {"250-a\r\n", "250-b\r\n", "250 c\r\n"},
         {"250-a\r\n250-b\r\n250 c\r\n"},
         ""},
        {"piece ends inside the code of a continuation line",
         {"250-a\r\n250", "-b\r\n250 c\r\n"},
         {"250-a\r\n250-b\r\n250 c\r\n"},
         ""},
        {"two replies in one piece", {"250 a\r\n354 b\r\n"}, {"250 a\r\n", "354 b\r\n"}, ""},
        {"next reply after a multi-line one starts afresh",
         {"250-a\r\n", "250 b\r\n354-c\r\n", "354 d\r\n"},
         {"250-a\r\n250 b\r\n", "354-c\r\n354 d\r\n"},
         ""},
        {"garbage line is a reply of its own", {"hello\r\n"}, {"hello\r\n"}, ""},
        {"garbage ends a multi-line reply", {"250-a\r\nxyz\r\n"}, {"250-a\r\nxyz\r\n"}, ""},
        {"bare LF ends a line", {"250-\n250 x\n"}, {"250-\n250 x\n"}, ""},
        {"two digits and a dash do not continue", {"25-\n", "250 x\n"}, {"25-\n", "250 x\n"}, ""},
        {"no line end is held", {"220 hi"}, {}, "220 hi"},
        {"unfinished multi-line reply is held", {"250-a\r\n250-b"}, {}, "250-a\r\n250-b"},
        {"taking the rest starts afresh", {"250-a\r\n", "<all>", "2\n"}, {"250-a\r\n", "2\n"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpReplyReader reader;
        std::vector<std::string> got;
        for (const std::string& piece : c.pieces) {
            if (piece == "<all>") {
                got.push_back(reader.TakeAll());
                continue;
            }
            reader.Feed(piece);
            std::string reply;
            while (reader.TakeReply(reply)) {
                got.push_back(reply);
            }
        }
        EXPECT_EQ(got, c.want);
        // Whatever is left without a complete reply stays held. Buffered reports its size, and
        // TakeAll hands it back.
        EXPECT_EQ(reader.Buffered(), c.wantHeld.size());
        EXPECT_EQ(reader.TakeAll(), c.wantHeld);
    }
}

// A reply's first three characters must be digits to give a code, whatever follows, so "999" gives
// 999 and "000 x" gives 0. Fewer than three characters, or a non-digit among them, gives -1.
TEST(SmtpReplyReader, ReplyCode) {
    struct Case {
        const char* reply;
        std::int32_t want;
    };
    const Case cases[] = {{"250 ok\r\n", 250}, {"999", 999},  {"000 x", 0},
                          {"25", -1},          {"2a0 x", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(SmtpReplyCode(c.reply), c.want);
    }
}

} // namespace
} // namespace zd
