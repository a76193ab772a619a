// The SMTP sender against a real server (aiosmtpd): what a receiving mail system makes of it.

#include "TestPeers.h"
#include "mail/HSmtp.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace zd {
namespace {

using test::SmtpSink;

// Fixture: one aiosmtpd sink lives for the whole suite, so message numbers keep rising from test
// to test. Each test gets a fresh sender preset to a plain mail aimed at the sink's loopback port.
class SmtpDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sink = std::make_unique<SmtpSink>(); }
    static void TearDownTestSuite() { Sink.reset(); }

    void SetUp() override {
        // A fatal failure here stops gtest from running the test body. No test then sends to a
        // sink that never reported its port.
        ASSERT_TRUE(Sink->Started()) << "aiosmtpd sink did not start (/usr/bin/python3)";
        Mail = std::make_unique<TSmtpSendMail>(nullptr);
        Mail->SetRemoteHost("127.0.0.1");
        Mail->SetRemotePort(std::to_string(Sink->Port()));
        Mail->SetMailFrom("quiz@example.org");
        Mail->SetMailTo("teacher@example.org");
        Mail->SetMailSubject("Quiz");
    }

    // Sends the prepared mail and returns its number in the sink.
    int Deliver() {
        // The sink counts finished messages by their ".done" markers, so the next number is the
        // count plus one. With two messages already in the suite, n is 3 and the wait is for
        // "3.done".
        const int n = Sink->MessageCount() + 1;
        // EXPECT rather than ASSERT lets a failed send still wait and return n. The server's last
        // reply is printed with the failure.
        EXPECT_TRUE(Mail->SendMail(10)) << Mail->LastReply();
        EXPECT_TRUE(Sink->WaitForMessage(n));
        return n;
    }

    std::string Header(int n) {
        const std::string raw = Sink->Read(n, "eml");
        // Keeps each header line with its CRLF and drops the blank line and the body. For "From:
        // a\r\n\r\nhi", find gives 7 and the result is the first 9 bytes.
        return raw.substr(0, raw.find("\r\n\r\n") + 2);
    }

    static std::unique_ptr<SmtpSink> Sink;
    std::unique_ptr<TSmtpSendMail> Mail;
};

std::unique_ptr<SmtpSink> SmtpDelivery::Sink;

// Display names survive, bare addresses gain angle brackets, and the semicolon CC list comes out
// comma-separated. BCC reaches only the envelope, and the subject's line break starts no new
// header line.
TEST_F(SmtpDelivery, AddressListsReachEnvelopeAndHeader) {
    Mail->SetMailFrom("Quiz Bot <quiz@example.org>");
    Mail->SetMailTo("Ann Lee <ann@example.org>, bob@example.org");
    Mail->SetMailCC("carl@example.org;dora@example.org");
    Mail->SetMailBCC("eve@example.org");
    Mail->SetMailSubject("Quiz\r\n results");
    Mail->SetMailBody({"first", ".", ".x", ""});
    const int n = Deliver();
    // The envelope holds the MAIL FROM address, then the To, CC and BCC addresses in that order,
    // without display names.
    EXPECT_EQ(Sink->Read(n, "env"), "quiz@example.org\nann@example.org\nbob@example.org\n"
                                    "carl@example.org\ndora@example.org\neve@example.org\n");
    EXPECT_EQ(Header(n), "From: Quiz Bot <quiz@example.org>\r\n"
                         "To: Ann Lee <ann@example.org>,<bob@example.org>\r\n"
                         "CC: <carl@example.org>,<dora@example.org>\r\n"
                         "Subject: Quiz results \r\n"
                         "Mime-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=iso-8859-1\r\n");
    EXPECT_EQ(Sink->Read(n, "eml").find("eve@"), std::string::npos);
    // The lone "." and ".x" lines come back unchanged, so the server undid whatever the sender did
    // to protect dot lines.
    EXPECT_EQ(Sink->Read(n, "body"), "first\r\n.\r\n.x\r\n\r\n\r\n");
}

TEST_F(SmtpDelivery, NoCcLineWithoutCopies) {
    Mail->SetMailBody({"x"});
    const int n = Deliver();
    EXPECT_EQ(Header(n).find("CC:"), std::string::npos);
    EXPECT_EQ(Sink->Read(n, "env"), "quiz@example.org\nteacher@example.org\n");
}

// The header declares quoted-printable in a lower-case field name, so the sender must encode the
// body and the sink decodes it. "=41", the 8-bit byte, the trailing blank and the 2000-character
// line must all come back literally.
TEST_F(SmtpDelivery, DeclaredQuotedPrintableBodyDecodesToTheLines) {
    Mail->SetMailHeader({"From: %MAILFROM%", "To: %MAILTO%", "Subject: %SUBJECT%",
                         "MIME-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
                         "content-transfer-encoding: Quoted-Printable"});
    const std::string longLine(2000, 'q');
    Mail->SetMailBody({"price =41 caf\xE9 ", longLine, ".dot"});
    const int n = Deliver();
    EXPECT_EQ(Sink->Read(n, "body"), "price =41 caf\xE9 \r\n" + longLine + "\r\n.dot\r\n\r\n");
    const std::string raw = Sink->Read(n, "eml");
    std::size_t start = 0;
    // Every CRLF-terminated line of the raw message, headers included, stays within 76 characters.
    // The long line must therefore have been split by soft breaks.
    for (std::size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 76u);
    }
}

// The files are random binary data, an empty file, four bytes, and 45 bytes (exactly 60 Base64
// characters, no padding). The entries try a bare path, a blank-padded display name, a
// Windows-style name and an empty name in angle brackets.
TEST_F(SmtpDelivery, AttachmentsArriveByteForByte) {
    const std::filesystem::path dir = Sink->Dir() / "files";
    std::filesystem::create_directories(dir);
    std::string binary(5000, '\0');
    std::mt19937 random(7);
    for (char& c : binary) {
        c = static_cast<char>(random());
    }
    const std::pair<std::string, std::string> files[] = {{"data.bin", binary},
                                                         {"empty.txt", ""},
                                                         {"four.bin", "abcd"},
                                                         {"exact.bin", std::string(45, 'z')}};
    for (const auto& [name, bytes] : files) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    Mail->SetMailBody({"see attached"});
    Mail->SetAttachments({(dir / "data.bin").string(),
                          "  Report 2024.txt <" + (dir / "empty.txt").string() + ">  ",
                          "C:\\quiz\\four.bin <" + (dir / "four.bin").string() + ">",
                          std::string("<") + (dir / "exact.bin").string() + ">"});
    const int n = Deliver();
    EXPECT_EQ(Sink->Read(n, "body"), "see attached");
    // The Windows-style name keeps only what follows its last backslash. The padding around
    // "Report 2024.txt" is dropped but its inner blank is kept, and a bare "<path>" yields no
    // name.
    const std::string wantNames[] = {"data.bin", "Report 2024.txt", "four.bin", ""};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Sink->Read(n, "att" + std::to_string(i)), files[i].second);
        EXPECT_EQ(Sink->Read(n, "att" + std::to_string(i) + ".name"), wantNames[i]);
    }
    const std::string raw = Sink->Read(n, "eml");
    EXPECT_NE(raw.find("\r\n--64fd12hzzZ146r703k319Ap--\r\n"), std::string::npos);
}

// A %NAME% entry calls OnBodyEntry, and WriteBodyText replaces it. "% of " and "%two words%"
// contain blanks and stay literal; "%%" is an entry with the empty name that writes nothing; a
// lone "%" stays.
TEST_F(SmtpDelivery, BodyEntriesAreFilledByTheHandler) {
    Mail->SetMailBody({"Score: %SCORE%, 50% of %NAME%.", "100 % done %% and %two words%", "%"});
    std::vector<std::string> names;
    Mail->OnBodyEntry = [&](const std::string& name) {
        names.push_back(name);
        if (name == "SCORE") {
            Mail->WriteBodyText("17");
        } else if (name == "NAME") {
            Mail->WriteBodyText("Ann\n.\nMAIL FROM:<evil@example.org>");
        }
    };
    const int n = Deliver();
    EXPECT_EQ(names, (std::vector<std::string>{"SCORE", "NAME", ""}));
    EXPECT_EQ(Sink->Read(n, "body"),
              "Score: 17, 50% of Ann\r\n.\r\nMAIL FROM:<evil@example.org>.\r\n"
              "100 % done  and %two words%\r\n%\r\n\r\n");
    // The count equals n, so the handler's dot line and MAIL FROM stayed body text instead of
    // ending the message.
    EXPECT_EQ(Sink->MessageCount(), n);
}

} // namespace
} // namespace zd
