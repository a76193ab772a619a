// The SMTP conversation of TSmtpSendMail: connect and greeting, EHLO (HELO when refused),
// STARTTLS and AUTH as the settings ask, MAIL FROM, RCPT TO, DATA and QUIT, each reply read under
// the send's one deadline, and what a failed step tells about why.
#include "mail/HSmtp.h"
#include "platform/EventLoop.h"
#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

constexpr auto ConnectWaitLimit = std::chrono::seconds(20);
constexpr int ConnectPollMs = 100;
// Reply waits block on the socket; the slice only bounds how long a missed wake-up can cost.
constexpr int ReplyPollMs = 100;
// A reply longer than this is taken as it stands: no honest server sends one.
constexpr std::size_t MaxReplyBytes = 64 * 1024;
// RFC 3461 4.4: ENVID's xtext is at most 100 characters.
constexpr std::size_t MaxEnvelopeIdChars = 100;

bool IsResolveError(std::int32_t code) {
    return code >= WsaHostNotFound && code <= WsaNoData;
}

} // namespace

void TSmtpSendMail::BeginSend(std::int32_t seconds) {
    BodyBuffer().clear();
    FDeadline = TClock::now() + std::chrono::seconds(seconds);
    FReplies.Clear();
    FOutcome = TSmtpOutcome{};
    FExtensions = TSmtpExtensions();
    FOwnFailure = false;
    FEhloName.clear();
}

bool TSmtpSendMail::SendMail(std::int32_t seconds) {
    BeginSend(seconds);
    try {
        const bool accepted = ConnectAndGreet() && SendMailFrom() && SendRecipients() &&
                              StartData() && SendMessageData();
        if (!accepted) {
            NoteFailure();
            Disconnect();
            return false;
        }
        FOutcome.Accepted = true;
        const bool quitAnswered = SendQuit();
        if (!quitAnswered) {
            NoteFailure();
        }
        Disconnect();
        return quitAnswered;
    } catch (const std::exception& error) {
        FOutcome.Failure = TSmtpFailure::Error;
        FOutcome.Reply = error.what();
        Disconnect();
        throw;
    }
}

bool TSmtpSendMail::CheckServer(std::int32_t seconds) {
    BeginSend(seconds);
    try {
        const bool ready = ConnectAndGreet() && SendQuit();
        if (!ready) {
            NoteFailure();
        }
        Disconnect();
        return ready;
    } catch (const std::exception& error) {
        FOutcome.Failure = TSmtpFailure::Error;
        FOutcome.Reply = error.what();
        Disconnect();
        throw;
    }
}

void TSmtpSendMail::NoteFailure() {
    FOutcome.ReplyCode = FReplyCode;
    FOutcome.Reply = FLastReply;
    FOutcome.SocketError = FLastError;
    if (FOwnFailure) {
        FOutcome.Failure = TSmtpFailure::Insecure;
    } else if (FOutcome.Step == TSmtpStep::Connect) {
        FOutcome.ReplyCode = 0;
        FOutcome.Reply.clear();
        if (FLastError == WsaTryAgain) {
            // The resolver gave no answer in time (ours or its own): not proof that the name
            // does not exist.
            FOutcome.Failure = TSmtpFailure::Timeout;
        } else if (IsResolveError(FLastError)) {
            FOutcome.Failure = TSmtpFailure::HostNotFound;
        } else if (FLastError == WsaEConnRefused) {
            FOutcome.Failure = TSmtpFailure::Refused;
        } else if (FLastError != 0) {
            FOutcome.Failure = TSmtpFailure::NoConnection;
        } else {
            FOutcome.Failure = TSmtpFailure::Timeout;
        }
    } else if (FReplyCode >= 0) {
        FOutcome.Failure = TSmtpFailure::Rejected;
    } else if (DeadlinePassed()) {
        FOutcome.Failure = TSmtpFailure::Timeout;
    } else if (FLastReply.empty()) {
        FOutcome.Failure = TSmtpFailure::Closed;
    } else {
        FOutcome.Failure = TSmtpFailure::Rejected; // a reply without a code
    }
}

int TSmtpSendMail::MillisecondsLeft(TClock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

void TSmtpSendMail::ReadReply() {
    FLastReply.clear();
    FLastError = 0;
    bool peerClosed = false;
    TEventLoop& loop = TEventLoop::Current();
    while (!FReplies.TakeReply(FLastReply)) {
        if (FReplies.Buffered() >= MaxReplyBytes || peerClosed || DeadlinePassed()) {
            FLastReply = FReplies.TakeAll();
            break;
        }
        if (FSocketState != TSocketState::ssConnected || FSocketHandle == InvalidSocket) {
            peerClosed = true; // the close notice has already closed our end
            continue;
        }
        std::string chunk;
        const long count = ReceiveText(chunk);
        if (count > 0) {
            FReplies.Feed(chunk);
            continue;
        }
        if (count == 0) {
            peerClosed = true;
            continue;
        }
        loop.WaitMessages(std::min(ReplyPollMs, MillisecondsLeft(FDeadline)), FSocketHandle,
                          TEventLoop::Readable);
    }
    FReplyCode = SmtpReplyCode(FLastReply);
    if (FReplyCode < 0 && DeadlinePassed()) {
        FLastReply = "SendMessage timeout";
    }
}

bool TSmtpSendMail::SendCommand(const std::string& line, std::initializer_list<int> accepted) {
    SendText(line + "\r\n");
    ReadReply();
    return std::find(accepted.begin(), accepted.end(), FReplyCode) != accepted.end();
}

bool TSmtpSendMail::ConnectAndGreet() {
    FOutcome.Step = TSmtpStep::Connect;
    if (!FSecurityFault.empty()) {
        return FailStep(FSecurityFault);
    }
    // The name's look-up counts against the deadline too: a resolver that never answers must not
    // hold the request past it.
    Connect(FDeadline);
    const auto waitEnd = std::min(TClock::now() + ConnectWaitLimit, FDeadline);
    TEventLoop& loop = TEventLoop::Current();
    // A refused connect ends the wait at once rather than after the full limit.
    while (FSocketState == TSocketState::ssConnecting && !ConnectFailed() &&
           TClock::now() < waitEnd) {
        loop.WaitMessages(std::min(ConnectPollMs, MillisecondsLeft(waitEnd)));
    }
    if (FSocketState != TSocketState::ssConnected) {
        return false;
    }
    // Implicit TLS: even the greeting comes under TLS.
    if (FTlsMode == TTlsMode::Smtps) {
        FOutcome.Step = TSmtpStep::Tls;
        if (!BeginTls()) {
            return false;
        }
    }
    FOutcome.Step = TSmtpStep::Greeting;
    ReadReply();
    // Any greeting will do, but none at all (closed, or the deadline passed) ends the send here.
    if (FReplyCode < 0 && (FLastReply.empty() || DeadlinePassed())) {
        return false;
    }
    FOutcome.Step = TSmtpStep::Helo;
    if (!UsesExtensions()) {
        return SendHelo();
    }
    return SendEhlo() && NegotiateStartTls() && Authenticate();
}

bool TSmtpSendMail::SendHelo() {
    std::string hostName;
    if (!LocalHostName(hostName)) {
        return false;
    }
    // RFC 5321 4.1.1.1 wants the client's name; older servers only take the bare form.
    return SendCommand("HELO " + hostName, {250}) || SendCommand("HELO", {250});
}

bool TSmtpSendMail::SendEhlo() {
    FOutcome.Step = TSmtpStep::Ehlo;
    FExtensions = TSmtpExtensions();
    // The name only dresses the greeting, so a resolver that does not know it may take half of
    // the time left, not all of it; the second EHLO after STARTTLS uses the name found first.
    if (FEhloName.empty() &&
        !LocalHostFqdn(FEhloName, TClock::now() + (FDeadline - TClock::now()) / 2)) {
        FEhloName.clear();
        return FailStep("the local host has no name to greet the server with");
    }
    if (!SendCommand("EHLO " + FEhloName, {250})) {
        return false;
    }
    FExtensions = ParseEhloReply(FLastReply);
    return true;
}

bool TSmtpSendMail::BeginTls() {
    std::string failure;
    return StartTls(FCAFile, FDeadline, failure) || FailStep(failure);
}

bool TSmtpSendMail::NegotiateStartTls() {
    if (FTlsMode != TTlsMode::StartTls) {
        return true;
    }
    FOutcome.Step = TSmtpStep::Tls;
    // A server that does not offer it may be an attacker who struck it from the reply.
    if (!FExtensions.StartTls) {
        return FailStep("STARTTLS not offered by the server (TLS=starttls never falls back to "
                        "plain text)");
    }
    if (!SendCommand("STARTTLS", {220})) {
        return false;
    }
    // Whatever came after the 220 came in plain text; it must not pass for an answer given under
    // TLS (RFC 3207 6).
    FReplies.Clear();
    // The extensions offered before TLS may have been forged: ask again (RFC 3207 4.2).
    if (!BeginTls()) {
        return false;
    }
    return SendEhlo();
}

bool TSmtpSendMail::Authenticate() {
    if (FUser.empty()) {
        return true;
    }
    FOutcome.Step = TSmtpStep::Auth;
    if (!TlsActive()) {
        return FailStep("AUTH not attempted: the password is sent only over TLS, and TLS is off "
                        "(set TLS=starttls or TLS=smtps)");
    }
    bool accepted = false;
    if (FExtensions.AuthPlain) {
        // RFC 4616: authorization identity (empty), user, password, each after a NUL.
        std::string credentials(1, '\0');
        credentials += FUser;
        credentials += '\0';
        credentials += FPassword;
        accepted = SendCommand("AUTH PLAIN " + EncodeBase64(credentials), {235});
        std::fill(credentials.begin(), credentials.end(), '\0');
    } else if (FExtensions.AuthLogin) {
        accepted = SendCommand("AUTH LOGIN", {334}) && SendCommand(EncodeBase64(FUser), {334}) &&
                   SendCommand(EncodeBase64(FPassword), {235});
    } else {
        return FailStep("AUTH not possible: the server offers neither AUTH PLAIN nor AUTH LOGIN");
    }
    return accepted;
}

bool TSmtpSendMail::FailStep(std::string reason) {
    FReplyCode = -1;
    FLastReply = std::move(reason);
    FOwnFailure = true;
    return false;
}

bool TSmtpSendMail::SendMailFrom() {
    FOutcome.Step = TSmtpStep::MailFrom;
    std::string command = "MAIL FROM:" + FormatAddressList(EnvelopeSender(), false);
    if (FExtensions.Dsn && !FEnvelopeId.empty()) {
        command += " RET=HDRS";
        const std::string id = EncodeXtext(FEnvelopeId);
        // An id cut short would name another submission or none: better none at all.
        if (id.size() <= MaxEnvelopeIdChars) {
            command += " ENVID=" + id;
        }
    }
    return SendCommand(command, {250});
}

bool TSmtpSendMail::SendRecipients() {
    FOutcome.Step = TSmtpStep::Rcpt;
    std::string all = FormatAddressList(FMailTo, false) + ",";
    if (!FMailCC.empty()) {
        all += FormatAddressList(FMailCC, false) + ",";
    }
    if (!FMailBCC.empty()) {
        all += FormatAddressList(FMailBCC, false) + ",";
    }
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t comma = all.find(',', start);
        const std::string piece = Trim(std::string_view(all).substr(start, comma - start));
        start = comma + 1;
        if (!piece.empty() && !SendCommand("RCPT TO:" + piece, {250, 251})) {
            return false;
        }
    }
    return true;
}

bool TSmtpSendMail::StartData() {
    FOutcome.Step = TSmtpStep::Data;
    return SendCommand("DATA", {354});
}

bool TSmtpSendMail::SendMessageData() {
    FOutcome.Step = TSmtpStep::EndOfData;
    if (FPreparedMessage) {
        SendText(*FPreparedMessage);
    } else {
        WriteMessage();
    }
    SendText("\r\n.\r\n");
    ReadReply();
    return FReplyCode == 250;
}

bool TSmtpSendMail::SendQuit() {
    FOutcome.Step = TSmtpStep::Quit;
    return SendCommand("QUIT", {221});
}

} // namespace zd
