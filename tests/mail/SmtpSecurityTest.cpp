// What the sender says before TLS and authentication, and the EHLO reply parser: a server that
// strips STARTTLS or is reached without TLS never sees a password or an envelope.

#include "TestPeers.h"
#include "mail/HSmtp.h"
#include "mail/HSmtpExt.h"
#include "platform/Sockets.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using test::ScriptedPeer;

// As these cases expect, the first line is the server's name and never a keyword. Later lines
// count only with code 250 followed by a blank or dash. Keywords and AUTH mechanisms match
// case-blind and whole, and "AUTH=" lists mechanisms too.
TEST(EhloReply, OfferedExtensions) {
    struct Case {
        const char* name;
        std::string reply;
        bool startTls;
        bool plain;
        bool login;
        // Defaulted so that rows without a DSN column expect no DSN.
        bool dsn = false;
    };
    const Case cases[] = {
        {"empty", "", false, false, false},
        {"greeting line only", "250 mail.example\r\n", false, false, false},
        {"greeting line is no keyword", "250 STARTTLS\r\n", false, false, false},
        {"starttls and auth", "250-mail.example\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n", true,
         true, true},
        {"last line counts", "250-m\r\n250-SIZE 10\r\n250 STARTTLS\r\n", true, false, false},
        {"case-blind, bare LF", "250-m\n250-starttls\n250 auth login\n", true, false, true},
        {"old AUTH= form", "250-m\r\n250 AUTH=PLAIN\r\n", false, true, false},
        {"keyword must match whole", "250-m\r\n250-STARTTLSX\r\n250 AUTHX PLAIN\r\n", false, false,
         false},
        {"mechanism must match whole", "250-m\r\n250 AUTH PLAINX XLOGIN\r\n", false, false, false},
        {"other code is no keyword", "250-m\r\n251-STARTTLS\r\n250 AUTH PLAIN\r\n", false, true,
         false},
        {"no code", "hello\r\n250 STARTTLS\r\n", false, false, false},
        {"separator must be blank or dash", "250-m\r\n250xSTARTTLS\r\n", false, false, false},
        {"blanks between mechanisms", "250-m\r\n250 AUTH   LOGIN  \r\n", false, false, true},
        {"mechanisms in lower case", "250-m\r\n250 AUTH plain login\r\n", false, true, true},
        {"mechanisms in mixed case", "250-m\r\n250 Auth Plain LoGiN\r\n", false, true, true},
        {"old form in lower case", "250-m\r\n250 auth=plain\r\n", false, true, false},
        {"dsn", "250-m\r\n250-dsn\r\n250 SIZE\r\n", false, false, false, true},
        {"dsn must match whole", "250-m\r\n250-DSNX\r\n250 XDSN\r\n", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSmtpExtensions got = ParseEhloReply(c.reply);
        EXPECT_EQ(got.StartTls, c.startTls);
        EXPECT_EQ(got.AuthPlain, c.plain);
        EXPECT_EQ(got.AuthLogin, c.login);
        EXPECT_EQ(got.Dsn, c.dsn);
    }
}

// The last case has an explicit length of 5, so its NUL bytes and high byte reach the encoder.
// This checks that neither is dropped nor treated as an end.
TEST(EhloReply, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0u\0p\xFF", 5), "AHUAcP8="},
    };
    for (const auto& [bytes, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(EncodeBase64(bytes), want);
    }
}

// The local name that the EHLO line is expected to carry.
std::string Fqdn() {
    std::string name;
    EXPECT_TRUE(LocalHostFqdn(name));
    return name;
}

// In each case the peer must receive exactly the EHLO line and then wantWire, so neither the
// password nor MAIL FROM ever leaves the sender. Every ending leaves the socket in ssReady and
// counts as not permanent.
TEST(SmtpSecurityDialogue, NothingSecretBeforeTls) {
    struct Case {
        const char* name;
        TTlsMode tls;
        std::vector<std::string> script;
        std::string wantReply;
        TSmtpStep wantStep;
        TSmtpFailure wantFailure;
        std::string wantWire; // after "EHLO <name>\r\n"
    };
    const std::string offerAll = "250-peer\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
    // STARTTLS mode without the offer fails at Tls with nothing more sent. A 454 to STARTTLS is a
    // rejection. With TLS off and a user set, AUTH is refused locally. A 502 to EHLO is not
    // followed by HELO.
    const Case cases[] = {
        {"STARTTLS stripped from the reply",
         TTlsMode::StartTls,
         {"220 p\r\n", "250-peer\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000\r\n"},
         "STARTTLS not offered by the server (TLS=starttls never falls back to plain text)",
         TSmtpStep::Tls,
         TSmtpFailure::Insecure,
         ""},
        {"STARTTLS refused",
         TTlsMode::StartTls,
         {"220 p\r\n", offerAll, "454 4.7.0 not now\r\n"},
         "454 4.7.0 not now\r\n",
         TSmtpStep::Tls,
         TSmtpFailure::Rejected,
         "STARTTLS\r\n"},
        {"AUTH with TLS off",
         TTlsMode::Off,
         {"220 p\r\n", offerAll},
         "AUTH not attempted: the password is sent only over TLS, and TLS is off (set "
         "TLS=starttls or TLS=smtps)",
         TSmtpStep::Auth,
         TSmtpFailure::Insecure,
         ""},
        {"EHLO refused has no HELO fall-back",
         TTlsMode::Off,
         {"220 p\r\n", "502 5.5.1 no EHLO here\r\n"},
         "502 5.5.1 no EHLO here\r\n",
         TSmtpStep::Ehlo,
         TSmtpFailure::Rejected,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.script);
        TSmtpSendMail mail(nullptr);
        mail.SetRemoteHost("127.0.0.1");
        mail.SetRemotePort(std::to_string(peer.Port()));
        mail.SetMailFrom("a@x.test");
        mail.SetMailTo("b@y.test");
        mail.SetTls(c.tls);
        mail.SetUser("teacher");
        mail.SetPassword("s3cret-pw");
        EXPECT_FALSE(mail.SendMail(5));
        EXPECT_EQ(mail.LastReply(), c.wantReply);
        EXPECT_EQ(mail.Outcome().Step, c.wantStep);
        EXPECT_EQ(mail.Outcome().Failure, c.wantFailure);
        EXPECT_FALSE(mail.Outcome().Permanent());
        EXPECT_EQ(mail.SocketState(), TSocketState::ssReady);
        EXPECT_EQ(peer.Received(), "EHLO " + Fqdn() + "\r\n" + c.wantWire);
    }
}

// A set security fault fails the send as Insecure, with the fault text as the reply.
TEST(SmtpSecurityDialogue, SecurityFaultMakesNoConnection) {
    ScriptedPeer peer({"220 p\r\n", "250 h\r\n"});
    TSmtpSendMail mail(nullptr);
    mail.SetRemoteHost("127.0.0.1");
    mail.SetRemotePort(std::to_string(peer.Port()));
    mail.SetSecurityFault("zdmail.ini: TLS must be off, starttls or smtps, not 'on'");
    EXPECT_FALSE(mail.SendMail(2));
    EXPECT_EQ(mail.Outcome().Failure, TSmtpFailure::Insecure);
    EXPECT_EQ(mail.Outcome().Reply, "zdmail.ini: TLS must be off, starttls or smtps, not 'on'");
    mail.SetSecurityFault("");
    // The peer accepts a single client, so Received starting with "HELO " shows that the faulted
    // send never connected. This send then times out after 2 seconds because the peer falls silent
    // after its second reply.
    EXPECT_FALSE(mail.SendMail(2)); // now connects: the peer's script ends after HELO
    EXPECT_EQ(peer.Received().substr(0, 5), "HELO ");
}

} // namespace
} // namespace zd
