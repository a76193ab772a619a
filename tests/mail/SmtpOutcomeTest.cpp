// What the sender tells its caller about a send: the step it stopped at and the cause, and a
// message composed once and sent later as it stands.

#include "TestPeers.h"
#include "mail/HSmtp.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using test::ScriptedPeer;

// The second body line starts with a dot, so sending it exercises dot-stuffing;
// PreparedMessageGoesOutAsComposed checks the doubled dot.
void FillPlainMail(TSmtpSendMail& mail, int port) {
    mail.SetRemoteHost("127.0.0.1");
    mail.SetRemotePort(std::to_string(port));
    mail.SetMailFrom("a@x.test");
    mail.SetMailTo("b@y.test");
    mail.SetMailSubject("Hi");
    mail.SetMailBody({"line one", ".line two"});
}

const char* const Greet = "220 p\r\n";
const char* const Ok = "250 ok\r\n";
const char* const Go = "354 go\r\n";

// Each script entry is one peer reply: the greeting, then an answer to each command in turn.
// "<silent>" never answers and "<close>" hangs up. seconds is the SendMail timeout, kept at 1
// where the peer falls silent.
TEST(SmtpOutcome, StepAndCauseOfEachEnding) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        int seconds;
        bool accepted;
        TSmtpStep step;
        TSmtpFailure failure;
        int code;
        bool permanent;
    };
    using S = TSmtpStep;
    using F = TSmtpFailure;
    // As expected here, Permanent() holds for 5xx replies to MAIL, RCPT, DATA and end of data, but
    // not for 550 at Helo. It does not hold for 4xx, 252, timeouts or a reply without a code (code
    // -1).
    const Case cases[] = {
        {"delivered",
         {Greet, Ok, Ok, Ok, Go, Ok, "221 bye\r\n"},
         10,
         true,
         S::Quit,
         F::None,
         0,
         false},
        {"QUIT unanswered after the data was taken",
         {Greet, Ok, Ok, Ok, Go, Ok, "<close>"},
         10,
         true,
         S::Quit,
         F::Closed,
         -1,
         false},
        {"silent greeting", {"<silent>"}, 1, false, S::Greeting, F::Timeout, -1, false},
        {"closed before the greeting", {"<close>"}, 10, false, S::Greeting, F::Closed, -1, false},
        {"both HELO forms refused",
         {Greet, "550 no\r\n", "550 no\r\n"},
         10,
         false,
         S::Helo,
         F::Rejected,
         550,
         false},
        {"silent after MAIL",
         {Greet, Ok, "<silent>"},
         1,
         false,
         S::MailFrom,
         F::Timeout,
         -1,
         false},
        {"closed after MAIL", {Greet, Ok, "<close>"}, 10, false, S::MailFrom, F::Closed, -1, false},
        {"500 to MAIL",
         {Greet, Ok, "500 bad sender\r\n"},
         10,
         false,
         S::MailFrom,
         F::Rejected,
         500,
         true},
        {"451 to RCPT",
         {Greet, Ok, Ok, "451 try later\r\n"},
         10,
         false,
         S::Rcpt,
         F::Rejected,
         451,
         false},
        {"251 to RCPT: will forward, accepted",
         {Greet, Ok, Ok, "251 not local, will forward\r\n", Go, Ok, "221 bye\r\n"},
         10,
         true,
         S::Quit,
         F::None,
         0,
         false},
        {"252 to RCPT: cannot verify, not accepted",
         {Greet, Ok, Ok, "252 cannot verify\r\n"},
         10,
         false,
         S::Rcpt,
         F::Rejected,
         252,
         false},
        {"499 to RCPT",
         {Greet, Ok, Ok, "499 odd\r\n"},
         10,
         false,
         S::Rcpt,
         F::Rejected,
         499,
         false},
        {"550 to RCPT",
         {Greet, Ok, Ok, "550 no such user\r\n"},
         10,
         false,
         S::Rcpt,
         F::Rejected,
         550,
         true},
        {"554 to DATA",
         {Greet, Ok, Ok, Ok, "554 no\r\n"},
         10,
         false,
         S::Data,
         F::Rejected,
         554,
         true},
        {"599 after the data",
         {Greet, Ok, Ok, Ok, Go, "599 spam\r\n"},
         10,
         false,
         S::EndOfData,
         F::Rejected,
         599,
         true},
        {"452 after the data",
         {Greet, Ok, Ok, Ok, Go, "452 full\r\n"},
         10,
         false,
         S::EndOfData,
         F::Rejected,
         452,
         false},
        {"silent after the data",
         {Greet, Ok, Ok, Ok, Go, "<silent>"},
         1,
         false,
         S::EndOfData,
         F::Timeout,
         -1,
         false},
        {"reply without a code",
         {Greet, Ok, "hello\r\n"},
         10,
         false,
         S::MailFrom,
         F::Rejected,
         -1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        TSmtpSendMail mail(nullptr);
        FillPlainMail(mail, peer.Port());
        // The boolean result is ignored; the whole outcome is checked instead.
        mail.SendMail(c.seconds);
        const TSmtpOutcome& outcome = mail.Outcome();
        EXPECT_EQ(outcome.Accepted, c.accepted);
        EXPECT_EQ(outcome.Step, c.step);
        EXPECT_EQ(outcome.Failure, c.failure);
        EXPECT_EQ(outcome.ReplyCode, c.code);
        EXPECT_EQ(outcome.Permanent(), c.permanent);
        // For a rejection, Reply holds the peer's last scripted line verbatim, CRLF included.
        if (c.failure == F::Rejected) {
            EXPECT_EQ(outcome.Reply, c.script.back());
        }
    }
}

// The refused case uses a loopback port that was just freed and is not listened on. Names under
// ".invalid" never resolve. Neither failure counts as permanent.
TEST(SmtpOutcome, ConnectFailuresAreToldApart) {
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        TSmtpFailure failure;
        int socketError;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", std::to_string(test::UnusedLoopbackPort()), TSmtpFailure::Refused,
         10061},
        {"unknown host", "no-such-host.invalid", "25", TSmtpFailure::HostNotFound, 11001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSmtpSendMail mail(nullptr);
        mail.SetRemoteHost(c.host);
        mail.SetRemotePort(c.port);
        EXPECT_FALSE(mail.SendMail(10));
        EXPECT_FALSE(mail.Outcome().Accepted);
        EXPECT_EQ(mail.Outcome().Step, TSmtpStep::Connect);
        EXPECT_EQ(mail.Outcome().Failure, c.failure);
        EXPECT_EQ(mail.Outcome().SocketError, c.socketError);
        EXPECT_FALSE(mail.Outcome().Permanent());
    }
}

// A port that is neither a number nor a known service makes SendMail throw. The outcome still
// records Error with a message naming the port.
TEST(SmtpOutcome, RaisedErrorIsRecordedAndTheNextSendStartsClean) {
    TSmtpSendMail mail(nullptr);
    mail.SetRemoteHost("127.0.0.1");
    mail.SetRemotePort("no-such-service-name");
    EXPECT_THROW(mail.SendMail(5), EConvertError);
    EXPECT_EQ(mail.Outcome().Failure, TSmtpFailure::Error);
    EXPECT_NE(mail.Outcome().Reply.find("no-such-service-name"), std::string::npos);

    // The same sender, refilled, then succeeds with Failure back to None. Each send therefore
    // starts from a cleared outcome.
    ScriptedPeer peer({Greet, Ok, Ok, Ok, Go, Ok, "221 bye\r\n"});
    FillPlainMail(mail, peer.Port());
    EXPECT_TRUE(mail.SendMail(10));
    EXPECT_EQ(mail.Outcome().Failure, TSmtpFailure::None);
    EXPECT_TRUE(mail.Outcome().Accepted);
}

// ComposeMessage returns the dot-stuffed text that follows DATA: ".line two" becomes "..line two".
// The last 24 bytes are CRLF, "line one", CRLF, "..line two", CRLF (2+8+2+10+2).
TEST(SmtpOutcome, PreparedMessageGoesOutAsComposed) {
    const std::vector<std::string> script = {Greet, Ok, Ok, Ok, Go, Ok, "221 bye\r\n"};
    ScriptedPeer direct(script);
    TSmtpSendMail built(nullptr);
    FillPlainMail(built, direct.Port());
    const std::string composed = built.ComposeMessage();
    EXPECT_EQ(composed.substr(composed.size() - 24), "\r\nline one\r\n..line two\r\n");
    ASSERT_TRUE(built.SendMail(10));
    // Received joins the peer thread, which ends once the client hangs up after QUIT.
    const std::string directWire = direct.Received();

    // A sender with another message in its properties sends the prepared bytes instead.
    ScriptedPeer later(script);
    TSmtpSendMail replay(nullptr);
    FillPlainMail(replay, later.Port());
    replay.SetMailBody({"something else"});
    replay.SetMailSubject("Other");
    replay.SetPreparedMessage(composed);
    ASSERT_TRUE(replay.SendMail(10));
    // The replay's subject and body differ, yet the bytes on the wire match the direct send.
    // SetPreparedMessage thus overrides the message properties.
    EXPECT_EQ(later.Received(), directWire);
    EXPECT_NE(directWire.find("DATA\r\n" + composed + "\r\n.\r\nQUIT\r\n"), std::string::npos);
}

} // namespace
} // namespace zd
