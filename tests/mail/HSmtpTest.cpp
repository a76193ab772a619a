// The SMTP sender against a scripted raw peer: exact wire text, reply handling, failures.

#include "mail/HSmtp.h"

#include "TestPeers.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zd {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;

// Returns the host name as gethostname reports it, for the expected HELO line; the array starts
// zeroed and only size minus one is offered, so the result ends in a NUL even if the name is cut
// short.
std::string LocalName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Sets the fields every dialogue test shares, with the literal loopback address so no name look-up
// takes place and the port that the scripted peer listens on.
void FillPlainMail(TSmtpSendMail& mail, int port) {
    mail.SetRemoteHost("127.0.0.1");
    mail.SetRemotePort(std::to_string(port));
    mail.SetMailFrom("a@x.test");
    mail.SetMailTo("b@y.test");
    mail.SetMailSubject("Hi");
    mail.SetMailBody({"line one", "line two"});
}

// The script holds one reply per client step: greeting, HELO, MAIL, RCPT, DATA, end of data and
// QUIT, so a client that sent a step too many or too few would fail on the wire text below.
TEST(SmtpDialogue, PlainMailHasExactWireText) {
    ScriptedPeer peer({"220 peer\r\n", "250 hello\r\n", "250 sender\r\n", "250 rcpt\r\n",
                       "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    TSmtpSendMail mail(nullptr);
    FillPlainMail(mail, peer.Port());
    // The result, code and reply are those of the last step, the 221 to QUIT, and the socket is
    // back to ready after the session ends.
    EXPECT_TRUE(mail.SendMail(10));
    EXPECT_EQ(mail.ReplyCode(), 221);
    EXPECT_EQ(mail.LastReply(), "221 bye\r\n");
    EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
    // The header comes from the default template, including the blank after the subject; each body
    // line gets CR LF, and the data ends with an empty line and then the lone dot.
    EXPECT_EQ(peer.Received(), "HELO " + LocalName() +
                                   "\r\n"
                                   "MAIL FROM:<a@x.test>\r\n"
                                   "RCPT TO:<b@y.test>\r\n"
                                   "DATA\r\n"
                                   "From: <a@x.test>\r\n"
                                   "To: <b@y.test>\r\n"
                                   "Subject: Hi \r\n"
                                   "Mime-Version: 1.0\r\n"
                                   "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                   "\r\n"
                                   "line one\r\n"
                                   "line two\r\n"
                                   "\r\n.\r\n"
                                   "QUIT\r\n");
}

// Each case stops the client at a different step; only the tail of what the peer got is compared,
// so the case shows which command was the last one sent.
TEST(SmtpDialogue, RepliesAndFailuresEndTheRightStep) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        bool want;
        int wantCode;
        std::string wantReply;
        std::string wantWireEnd; // what the client sent last
    };
    // The '|' inside script entries stands where the case names say a reply arrives split, and
    // "<close>" where they say the peer closes; the bare-code case checks that "220\r\n" with no
    // text still ends a reply.
    const Case cases[] = {
        {"550 on RCPT stops before DATA",
         {"220 p\r\n", "250 h\r\n", "250 s\r\n", "550 no such user\r\n"},
         false,
         550,
         "550 no such user\r\n",
         "RCPT TO:<b@y.test>\r\n"},
        {"garbage reply fails the step and is kept",
         {"220 p\r\n", "250 h\r\n", "hello there\r\n"},
         false,
         -1,
         "hello there\r\n",
         "MAIL FROM:<a@x.test>\r\n"},
        {"split replies are joined",
         {"22|0 p\r\n", "25|0 h|\r\n", "250 s\r\n", "250 r\r\n", "35|4 go\r\n", "250 ok\r\n",
          "2|21 bye\r\n"},
         true,
         221,
         "221 bye\r\n",
         "QUIT\r\n"},
        {"multi-line replies are read whole",
         {"220-p\r\n220 more\r\n", "250-h\r\n|250-SIZE 1000\r\n250 HELP\r\n", "250 s\r\n",
          "250 r\r\n", "354 go\r\n", "250-ok\r\n|250 queued\r\n", "221 bye\r\n"},
         true,
         221,
         "221 bye\r\n",
         "QUIT\r\n"},
        {"refused HELO falls back to the bare form",
         {"220 p\r\n", "501 syntax\r\n", "250 h\r\n", "250 s\r\n", "250 r\r\n", "354 go\r\n",
          "250 ok\r\n", "221 bye\r\n"},
         true,
         221,
         "221 bye\r\n",
         "QUIT\r\n"},
        {"close before the QUIT reply",
         {"220 p\r\n", "250 h\r\n", "250 s\r\n", "250 r\r\n", "354 go\r\n", "250 ok\r\n",
          "<close>"},
         false,
         -1,
         "",
         "QUIT\r\n"},
        {"bare codes without text are whole replies",
         {"220\r\n", "250\r\n", "250\r\n", "250\r\n", "354\r\n", "250\r\n", "221\r\n"},
         true,
         221,
         "221\r\n",
         "QUIT\r\n"},
        {"close instead of a reply ends the wait at once",
         {"220 p\r\n", "250 h\r\n", "<close>"},
         false,
         -1,
         "",
         "MAIL FROM:<a@x.test>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        TSmtpSendMail mail(nullptr);
        FillPlainMail(mail, peer.Port());
        const auto start = std::chrono::steady_clock::now();
        // SendMail is given 20 here, yet every case must end within 3 seconds, so a failing reply
        // or a close has to end the wait at once instead of running to the limit.
        EXPECT_EQ(mail.SendMail(20), c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(mail.ReplyCode(), c.wantCode);
        EXPECT_EQ(mail.LastReply(), c.wantReply);
        // Success or failure, the socket must be back to ready when SendMail returns.
        EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
        const std::string wire = peer.Received();
        // Guards the substr below: a wire shorter than the expected tail would put its start past
        // the end.
        ASSERT_GE(wire.size(), c.wantWireEnd.size());
        EXPECT_EQ(wire.substr(wire.size() - c.wantWireEnd.size()), c.wantWireEnd);
    }
}

// A peer that never answers: with a limit of 1 the call must take between 0.9 and 3 seconds, and
// LastReply then holds the timeout text rather than any server reply.
TEST(SmtpDialogue, SilentServerTimesOutAtDeadline) {
    ScriptedPeer peer({"<silent>"});
    TSmtpSendMail mail(nullptr);
    FillPlainMail(mail, peer.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mail.SendMail(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(mail.ReplyCode(), -1);
    EXPECT_EQ(mail.LastReply(), "SendMessage timeout");
    EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
}

// No peer listens: a refused port and a name under .invalid, which cannot resolve; the
// ErrnoMapsOntoSocketNumbers test shows ECONNREFUSED mapping to 10061.
TEST(SmtpDialogue, ConnectFailuresAreReportedQuickly) {
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        int wantError;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", std::to_string(test::UnusedLoopbackPort()), 10061},
        {"unknown host", "no-such-host.invalid", "25", 11001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpSendMail mail(nullptr);
        std::vector<int> reported;
        // The handler records every code it is given, so the check below proves the failure is
        // reported exactly once.
        mail.OnSocketError = [&](TComponent*, int code, const std::string&) {
            reported.push_back(code);
        };
        mail.SetRemoteHost(c.host);
        mail.SetRemotePort(c.port);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(mail.SendMail(30));
        // The limit given is 30, but a failed connect must not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(mail.LastError(), c.wantError);
        EXPECT_EQ(reported, std::vector<int>{c.wantError});
        EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
    }
}

// The %X% in the first body line is where the text that OnBodyEntry writes lands, as the expected
// "a ... b" shows; bare LF and a lone CR both become CR LF, and every line that starts with a dot
// gets a second one, so "." can never end the data early.
TEST(SmtpDialogue, BareLineBreaksInTheBodyCannotEndTheData) {
    ScriptedPeer peer({"220 p\r\n", "250 h\r\n", "250 s\r\n", "250 r\r\n", "354 go\r\n",
                       "250 ok\r\n", "221 bye\r\n"});
    TSmtpSendMail mail(nullptr);
    FillPlainMail(mail, peer.Port());
    mail.SetMailBody({"a%X%b", "c\rd"});
    mail.OnBodyEntry = [&](const std::string&) {
        mail.WriteBodyText("\n.\nMAIL FROM:<evil@x.test>\n.\r");
    };
    EXPECT_TRUE(mail.SendMail(10));
    const std::string wire = peer.Received();
    // The data starts after the blank line that ends the header, the first CR LF CR LF on the
    // wire.
    const std::string data = wire.substr(wire.find("\r\n\r\n") + 4);
    EXPECT_EQ(data, "a\r\n..\r\nMAIL FROM:<evil@x.test>\r\n..\r\nb\r\n"
                    "c\r\nd\r\n"
                    "\r\n.\r\nQUIT\r\n");
}

TEST(SmtpDialogue, HeaderValuesLoseControlBytesAndSubjectIsEncoded) {
    // Two "250 r" replies, because the To value below names two recipients.
    ScriptedPeer peer({"220 p\r\n", "250 h\r\n", "250 s\r\n", "250 r\r\n", "250 r\r\n",
                       "354 go\r\n", "250 ok\r\n", "221 bye\r\n"});
    TSmtpSendMail mail(nullptr);
    FillPlainMail(mail, peer.Port());
    mail.SetMailHeader({"From: %MAILFROM%", "To: %MAILTO%", "Subject: %SUBJECT% "});
    mail.SetMailFrom("a@x.test");
    // A name that holds a placeholder must not move another value into its line.
    mail.SetMailTo(std::string("T\x01ne %SUBJECT% <b@y.test>,Z\x7f\x1b\0", 30) + "z <c@y.test>");
    // The length of 14 takes in the literal's closing NUL as well; it is dropped like the NUL,
    // vertical tab, ESC, DEL and CR LF before it, leaving "QX caf" plus the 8-bit byte.
    mail.SetMailSubject(std::string("Q\0X\v\x1b\x7f\r\n caf\xe9", 14));
    EXPECT_TRUE(mail.SendMail(10));
    const std::string wire = peer.Received();
    // RCPT gets the bare addresses while the To line keeps the names; the 8-bit byte forces a
    // Q-encoded word in which the blank becomes '_' and the template's trailing blank follows the
    // word.
    EXPECT_NE(wire.find("RCPT TO:<b@y.test>\r\nRCPT TO:<c@y.test>\r\nDATA\r\n"
                        "From: <a@x.test>\r\n"
                        "To: Tne %SUBJECT% <b@y.test>,Zz <c@y.test>\r\n"
                        "Subject: =?iso-8859-1?Q?QX_caf=E9?= \r\n\r\n"),
              std::string::npos)
        << wire;
}

// Decodes folded Q-encoded words the way a mail reader does, for the round trip below.
std::string DecodeHeaderWords(std::string folded, std::string_view charset) {
    // Removes each fold of CR LF plus blank, all three bytes, so words on folded lines meet
    // directly, as a reader ignores the blank between encoded words.
    for (std::size_t at = folded.find("\r\n "); at != std::string::npos;
         at = folded.find("\r\n ")) {
        folded.erase(at, 3);
    }
    const std::string open = "=?" + std::string(charset) + "?Q?";
    std::string text;
    std::size_t at = 0;
    while (at < folded.size()) {
        // Anything that is not an encoded word returns a message naming its position, which the
        // calling EXPECT_EQ then shows as a mismatch.
        if (folded.compare(at, open.size(), open) != 0) {
            return "not an encoded word at " + std::to_string(at);
        }
        const std::size_t end = folded.find("?=", at + open.size());
        const std::string word = folded.substr(at + open.size(), end - at - open.size());
        // '_' stands for a blank and "=XX" for the byte with that hex value; i skips the two hex
        // digits.
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '_') {
                text += ' ';
            } else if (word[i] == '=') {
                text += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += word[i];
            }
        }
        // Moves past "?=" to where the next word must begin.
        at = end + 2;
    }
    return text;
}

TEST(SmtpText, EncodeHeaderText) {
    struct Case {
        const char* name;
        std::string text;
        std::string charset;
        std::size_t column;
        std::size_t tail;
        std::string want; // "" when only the line rules are checked
    };
    // 78 minus 9 for "Subject: " minus 1 for the trailing blank leaves 68, so 9 + 68 + 1 fills the
    // line exactly and one more byte forces encoding.
    const std::string fits(78 - 9 - 1, 'a');
    // 40 repeats of a 2-byte, a 3-byte character and a blank make 240 bytes, long enough to need
    // several words.
    const std::string utf8Long = [] {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            text += "\xc3\xa9\xe2\x82\xac "; // e-acute, euro sign, blank
        }
        return text;
    }();
    const Case cases[] = {
        {"printable ASCII stays", "Fractions quiz", "iso-8859-1", 9, 1, "Fractions quiz"},
        {"exactly 78 stays", fits, "iso-8859-1", 9, 1, fits},
        {"one over 78 is encoded and folded", fits + "a", "iso-8859-1", 9, 1, ""},
        {"8-bit byte", "caf\xe9 au lait?", "iso-8859-1", 9, 1,
         "=?iso-8859-1?Q?caf=E9_au_lait=3F?="},
        {"specials escaped", "a=b_c?d\"e\xc3\xa9", "utf-8", 9, 1,
         "=?utf-8?Q?a=3Db=5Fc=3Fd=22e=C3=A9?="},
        {"long latin-1", std::string(200, '\xe9'), "iso-8859-1", 9, 1, ""},
        {"utf-8 characters never split", utf8Long, "utf-8", 9, 1, ""},
        // Charset names are case-blind: the capitals are UTF-8 all the same.
        {"UTF-8 in capitals never split", utf8Long, "UTF-8", 9, 1, ""},
        // Typed as text, it must not be decoded by the teacher's mail reader.
        {"an encoded word typed as text", "=?utf-8?Q?Hi?=", "iso-8859-1", 9, 1,
         "=?iso-8859-1?Q?=3D=3Futf-8=3FQ=3FHi=3F=3D?="},
        {"late column", "\xe9t\xe9", "iso-8859-1", 70, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = EncodeHeaderText(c.text, c.charset, c.column, c.tail);
        // An empty want checks only the round trip and the line rules below.
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want);
        }
        // Text left as it was has no encoded words to check.
        if (got == c.text) {
            continue;
        }
        EXPECT_EQ(DecodeHeaderWords(got, c.charset), c.text) << got;
        std::size_t lineStart = 0;
        // column is where the text starts on its line; the tail, such as the template's trailing
        // blank, counts only on the last line.
        std::size_t column = c.column;
        for (;;) {
            const std::size_t end = got.find("\r\n", lineStart);
            const std::string line = got.substr(lineStart, end - lineStart);
            const std::size_t tail = end == std::string::npos ? c.tail : 0;
            EXPECT_LE(column + line.size() + tail, 78u) << line;
            for (std::size_t word = line.find("=?"); word != std::string::npos;
                 word = line.find("=?", word + 2)) {
                // Each encoded word, from "=?" to "?=", is at most 75 characters; the search for
                // "?=" starts after "?Q?" so the charset part cannot match.
                EXPECT_LE(line.find("?=", line.find("?Q?", word) + 3) + 2 - word, 75u) << line;
            }
            // RFC 2047 5: a word that ends inside a UTF-8 character would show garbage.
            if (SameText(c.charset, "utf-8") && line.size() > 5) {
                // A line ends in "=XX?=", so these three characters are the last escape; a lead
                // byte or the euro sign's middle byte there would mean a character split between
                // words.
                const std::string last = line.substr(line.size() - 5, 3);
                EXPECT_FALSE(last == "=C3" || last == "=E2" || last == "=82") << line;
            }
            if (end == std::string::npos) {
                break;
            }
            lineStart = end + 3; // the fold's blank starts the next line
            // The fold's blank takes column 1 of the new line.
            column = 1;
        }
    }
    // Plain ASCII names stay as they are; an 8-bit byte makes the whole phrase one encoded word.
    EXPECT_EQ(EncodeHeaderWords("Ann Lee", "iso-8859-1"), "Ann Lee");
    EXPECT_EQ(EncodeHeaderWords("M\xfcller", "iso-8859-1"), "=?iso-8859-1?Q?M=FCller?=");
    // Text shaped like an encoded word is escaped so a reader shows it literally.
    EXPECT_EQ(EncodeHeaderWords("=?x?Q?y?=", "utf-8"), "=?utf-8?Q?=3D=3Fx=3FQ=3Fy=3F=3D?=");
    // The first word just fills 75 characters; the next character starts a word of its own.
    EXPECT_EQ(EncodeHeaderWords(std::string(64, 'a') + "\xe9", "utf-8"),
              "=?utf-8?Q?" + std::string(63, 'a') + "?= =?utf-8?Q?a=E9?=");
    // A two-byte character that would straddle the 75th character moves whole to the next word.
    EXPECT_EQ(EncodeHeaderWords(std::string(58, 'a') + "\xc3\xbc", "UTF-8"),
              "=?UTF-8?Q?" + std::string(58, 'a') + "?= =?UTF-8?Q?=C3=BC?=");
    // NUL, 0x1f, DEL and the tab go; the 0x80 byte and the blank stay.
    EXPECT_EQ(WithoutControlBytes(std::string("a\0b\x1f\x7f\x80 c\t", 9)), "ab\x80 c");
}

TEST(SmtpText, FoldHeaderLine) {
    struct Case {
        const char* name;
        std::string line;
        bool afterCommas;
        std::string want;
    };
    // 9 + 60 + 1 + 8 = 78 characters, the longest line that is left alone.
    const std::string words78 = "Subject: " + std::string(60, 'w') + " " + std::string(8, 'x');
    const std::string list =
        "To: " + std::string(40, 'n') + " <a@x.example>," + std::string(30, 'b') + "@x.example";
    // 7 + 991 = 998 characters; the next string has 999, one over the hard limit, with no blank to
    // break at.
    const std::string run998 = "X-Run: " + std::string(991, 'r');
    const std::string hard999 = "X-Run: " + std::string(992, 'r');
    // "\xc3\xbc" straddles the 998th character: the cut goes before it.
    const std::string straddle = "X-Run: " + std::string(990, 'r') + "\xc3\xbc" + "rr";
    const Case cases[] = {
        {"78 stays", words78, false, words78},
        {"79 breaks at the last blank", words78 + "x", false,
         "Subject: " + std::string(60, 'w') + "\r\n " + std::string(9, 'x')},
        {"several breaks",
         "X: " + std::string(50, 'a') + " " + std::string(50, 'b') + " " + std::string(50, 'c'),
         false,
         "X: " + std::string(50, 'a') + "\r\n " + std::string(50, 'b') + "\r\n " +
             std::string(50, 'c')},
        {"no blank in the first 78: the first one after", "X: " + std::string(100, 'a') + " b",
         false, "X: " + std::string(100, 'a') + "\r\n b"},
        {"never right after the field name", "X: " + std::string(100, 'a'), false,
         "X: " + std::string(100, 'a')},
        {"an address list breaks after a comma", list, true,
         "To: " + std::string(40, 'n') + " <a@x.example>,\r\n " + std::string(30, 'b') +
             "@x.example"},
        {"other lines do not", "X: " + std::string(40, 'n') + "," + std::string(40, 'b'), false,
         "X: " + std::string(40, 'n') + "," + std::string(40, 'b')},
        {"998 without a blank stays", run998, false, run998},
        {"999 is cut at 998", hard999, false, hard999.substr(0, 998) + "\r\n r"},
        {"a UTF-8 character is not cut", straddle, false,
         straddle.substr(0, 997) + "\r\n \xc3\xbcrr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FoldHeaderLine(c.line, c.afterCommas), c.want);
    }
}

TEST(SmtpText, EncodeXtext) {
    EXPECT_EQ(EncodeXtext("1765.M1P2Q3R0a.host-1_x"), "1765.M1P2Q3R0a.host-1_x");
    // '+', '=', the blank, DEL, control and 8-bit bytes become '+' and two upper-case hex digits;
    // '!' and '~' stay.
    EXPECT_EQ(EncodeXtext(std::string("a+b=c d\x7f!~\x01\xff", 12)), "a+2Bb+3Dc+20d+7F!~+01+FF");
}

// 1,200 characters of a name (or 200 'ü') in an address field: every line the server gets is
// within 998 characters, and the header unfolds to what it was.
TEST(SmtpDialogue, LongAddressFieldsAreFolded) {
    TSmtpSendMail mail(nullptr);
    std::string to;
    for (int i = 0; i < 40; ++i) {
        // Forty name-and-address items joined by commas with no blank after, far longer than one
        // line.
        to += (to.empty() ? "" : ",") + std::string("Teacher Number ") + std::to_string(i) + " <t" +
              std::to_string(i) + "@school.example>";
    }
    mail.SetMailHeader({"From: %MAILFROM%", "To: %MAILTO%", "Subject: %SUBJECT%"});
    // 1,201 characters of name whose only blank sits in the middle, so the fold must break there
    // to stay within 998.
    mail.SetMailFrom(std::string(1200, 'n').insert(600, " ") + " <a@x.test>");
    mail.SetMailTo(to);
    mail.SetHeaderCharset("UTF-8");
    std::string umlauts;
    for (int i = 0; i < 200; ++i) {
        umlauts += "\xc3\xbc";
    }
    mail.SetMailSubject(umlauts);
    // Builds the message text without a peer, so the header can be checked directly.
    const std::string message = mail.ComposeMessage();
    // The header up to and including the CR LF that ends its last line.
    const std::string header = message.substr(0, message.find("\r\n\r\n") + 2);
    std::size_t longest = 0;
    for (std::size_t at = 0; at < header.size();) {
        const std::size_t end = header.find("\r\n", at);
        longest = std::max(longest, end - at);
        at = end + 2;
    }
    EXPECT_LE(longest, 998u) << header;
    std::string unfolded = header;
    for (std::size_t at = unfolded.find("\r\n "); at != std::string::npos;
         at = unfolded.find("\r\n ", at)) {
        // Erases the CR LF but keeps the blank, since a fold at a blank keeps it.
        unfolded.erase(at, 2);
    }
    EXPECT_NE(unfolded.find("From: " + std::string(600, 'n') + " " + std::string(600, 'n') +
                            " <a@x.test>\r\n"),
              std::string::npos)
        << header;
    // A break after a comma adds the blank that starts the next line; nothing else changes.
    for (std::size_t at = unfolded.find(", "); at != std::string::npos;
         at = unfolded.find(", ", at)) {
        // Removes the blank a fold after a comma adds, leaving the list as it was given.
        unfolded.erase(at + 1, 1);
    }
    EXPECT_NE(unfolded.find("To: " + to + "\r\n"), std::string::npos) << header;
    const std::size_t subject = header.find("Subject: ");
    // Skips "Subject: " (9) and drops the closing CR LF (2) to decode just the subject's words.
    EXPECT_EQ(DecodeHeaderWords(header.substr(subject + 9, header.size() - subject - 11), "UTF-8"),
              umlauts);
}

TEST(SmtpDialogue, UnopenableAttachmentRaisesAndCloses) {
    // The script stops at 354, and the wire must hold no end-of-data line, so no partial message
    // can be accepted.
    ScriptedPeer peer({"220 p\r\n", "250 h\r\n", "250 s\r\n", "250 r\r\n", "354 go\r\n"});
    TSmtpSendMail mail(nullptr);
    FillPlainMail(mail, peer.Port());
    mail.SetAttachments({"/nonexistent/zd-attachment.bin"});
    // The open error reaches the caller as an exception, yet the socket is still back to ready.
    EXPECT_THROW(mail.SendMail(10), EFOpenError);
    EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
    EXPECT_EQ(peer.Received().find("\r\n.\r\n"), std::string::npos);
}

TEST(SmtpText, FormatAddressList) {
    struct Case {
        const char* name;
        std::string list;
        const char* withNames;
        const char* bare;
    };
    // Commas split the items when any is present, otherwise semicolons; an empty item becomes
    // "<>", a one-character remainder is dropped, and line breaks or tabs before an address become
    // one blank.
    const Case cases[] = {
        {"empty", "", "", ""},
        {"bare address", "a@x", "<a@x>", "<a@x>"},
        {"name and address then bare", "Ann Lee <ann@x>, bob@y", "Ann Lee <ann@x>,<bob@y>",
         "<ann@x>,<bob@y>"},
        {"semicolons only", "a@x; b@y;c@z", "<a@x>,<b@y>,<c@z>", "<a@x>,<b@y>,<c@z>"},
        {"commas win over semicolons", "a@x;b@y, c@z", "<a@x;b@y>,<c@z>", "<a@x;b@y>,<c@z>"},
        {"single-character remainder dropped", "a@x,b", "<a@x>", "<a@x>"},
        {"empty item between separators", "a@x,,b@y", "<a@x>,<>,<b@y>", "<a@x>,<>,<b@y>"},
        {"brackets without name", "<a@x>", "<a@x>", "<a@x>"},
        {"line break before the address", "Eve\r\n<e@x>", "Eve <e@x>", "<e@x>"},
        {"line break inside the address", "e@\r\nx", "e@ <x>", "<x>"},
        {"tab separates the name", "Bo\t<b@y>", "Bo <b@y>", "<b@y>"},
        {"NUL inside the name is dropped", std::string("Ev\0e Lee <e@x>", 15), "Eve Lee <e@x>",
         "<e@x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // true keeps each display name before its bracketed address; false keeps only the
        // addresses.
        EXPECT_EQ(FormatAddressList(c.list, true), c.withNames);
        EXPECT_EQ(FormatAddressList(c.list, false), c.bare);
    }
}

TEST(SmtpText, BodyCodecs) {
    struct Case {
        const char* name;
        // A plain function pointer lets one table cover the line-break, dot-stuffing and
        // quoted-printable functions.
        std::string (*codec)(std::string_view);
        std::string input;
        std::string want;
    };
    const std::string longLine(80, 'a');
    // A lone LF or CR becomes CR LF, so "\n\r" yields two line ends; a blank or tab at a line end
    // is escaped; a soft break leaves 75 characters plus '=' at 76, and since 74 + 3 would pass 76
    // the escape of "=" moves whole to the next line.
    const Case cases[] = {
        {"normalise bare LF and CR", NormalizeLineBreaks, "a\nb\rc\r\nd\n\r",
         "a\r\nb\r\nc\r\nd\r\n\r\n"},
        {"dot-stuff first and later lines", DotStuff, ".a\r\nb\r\n.\r\n..c\r\n",
         "..a\r\nb\r\n..\r\n...c\r\n"},
        {"qp escapes = and 8-bit", EncodeQuotedPrintable, "=41 \xE9\r\n", "=3D41 =E9\r\n"},
        {"qp trailing blank", EncodeQuotedPrintable, "end \r\ntab\t\r\n", "end=20\r\ntab=09\r\n"},
        {"qp soft break at 76", EncodeQuotedPrintable, longLine + "\r\n",
         std::string(75, 'a') + "=\r\n" + "aaaaa\r\n"},
        {"qp never splits an escape", EncodeQuotedPrintable,
         std::string(74, 'a') + "==", std::string(74, 'a') + "=\r\n=3D=3D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.codec(c.input), c.want);
    }
    // The header name and the value are matched case-blind, with blanks around the value ignored.
    EXPECT_TRUE(DeclaresQuotedPrintable({"content-transfer-encoding:  Quoted-Printable "}));
    EXPECT_FALSE(DeclaresQuotedPrintable({"Content-Transfer-Encoding: 8bit"}));
}

TEST(SmtpText, ReplacePlaceholderReplacesFirstOccurrenceCaseBlind) {
    // Only the first match is replaced, and the lower-case "%mailto%" counts as a match.
    EXPECT_EQ(TSmtpSendMail::ReplacePlaceholder("To: %mailto% %MAILTO%", "%MAILTO%", "<a@x>"),
              "To: <a@x> %MAILTO%");
    EXPECT_EQ(TSmtpSendMail::ReplacePlaceholder("none", "%MAILTO%", "x"), "none");
}

TEST(SmtpText, RemoteHostDefaultIsASetting) {
    // The default host is shared by the process, so it is saved and restored; EXPECT rather than
    // ASSERT keeps the restore line reached.
    const std::string saved = DefaultRemoteHost();
    EXPECT_EQ(TSmtpSendMail(nullptr).RemoteHost(), DefaultMailHost);
    SetDefaultRemoteHost("smtp.site.test");
    // A sender made after the change takes the new default, along with port 25 and the seven-line
    // default header.
    TSmtpSendMail mail(nullptr);
    EXPECT_EQ(mail.RemoteHost(), "smtp.site.test");
    EXPECT_EQ(mail.RemotePort(), "25");
    EXPECT_EQ(mail.MailHeader().size(), 7u);
    SetDefaultRemoteHost(saved);
}

} // namespace
} // namespace zd
