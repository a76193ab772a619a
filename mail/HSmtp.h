#pragma once
// SMTP mail sender: one mail per SendMail call, built from a header template with placeholders,
// body lines and optional file attachments (MIME multipart/mixed, Base64), delivered by SMTP
// (EHLO, or HELO when refused; STARTTLS and AUTH when the settings ask; MAIL FROM, RCPT TO, DATA,
// QUIT) under one overall deadline.

#include "mail/HSmtpCodecs.h"
#include "mail/HSmtpExt.h"
#include "mail/HSockets.h"
#include "mail/SmtpReply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// (EntryName): the name between two "%" of the body; the handler writes its value through
// WriteBodyText.
using TBodyEntryEvent = std::function<void(const std::string&)>;

// The site's mail server: a new sender's RemoteHost. It starts as DefaultMailHost;
// SetDefaultRemoteHost changes it for senders created afterwards (process-wide).
inline constexpr const char* DefaultMailHost = "mailhost";
std::string DefaultRemoteHost();
void SetDefaultRemoteHost(std::string host);

// How the connection is protected: not at all (the plain dialogue), TLS after EHLO and STARTTLS,
// or TLS from the first byte (usually port 465).
enum class TTlsMode : std::uint8_t { Off, StartTls, Smtps };

inline constexpr const char* MimeBoundary = "64fd12hzzZ146r703k319Ap";

// The steps of a send, in dialogue order: where a failed send stopped.
enum class TSmtpStep : std::uint8_t {
    Connect,
    Greeting,
    Helo, // HELO (the plain dialogue)
    Ehlo, // EHLO (TLS or a login), before and after STARTTLS
    Tls,  // STARTTLS and the TLS handshake (before the greeting with TLS=smtps)
    Auth, // the login
    MailFrom,
    Rcpt,
    Data,
    EndOfData,
    Quit
};

// What ended a send that did not deliver, told apart so that people can act on it.
enum class TSmtpFailure : std::uint8_t {
    None,         // nothing went wrong
    HostNotFound, // the host name does not resolve
    Refused,      // the host refused the connection: nothing listens on the port
    NoConnection, // the connect failed otherwise (SocketError says why)
    Timeout,      // no connection or no complete reply before the deadline
    Closed,       // the server closed the connection instead of answering
    Rejected,     // the server answered with a code the step does not accept
    Insecure,     // TLS or the login could not be done safely (Reply says why): nothing sent in
                  // plain text that TLS was to protect
    Error,        // an exception ended the send (its text in Reply)
};

// The result of the last SendMail, filled by the sender for its caller.
struct TSmtpOutcome {
    // The server took the message (250 after the data); stays true when QUIT then fails.
    bool Accepted = false;
    TSmtpStep Step = TSmtpStep::Connect; // the step that failed
    TSmtpFailure Failure = TSmtpFailure::None;
    std::int32_t ReplyCode = 0;   // the last reply's code, -1 when it had none
    std::string Reply;            // the last reply as received, or the exception's text
    std::int32_t SocketError = 0; // the Windows Sockets number of a connect failure
    // A refusal that retrying will not change: a 5xx reply to MAIL, RCPT, DATA or the data.
    bool Permanent() const noexcept;
};

class TSmtpSendMail : public TTCPClient {
public:
    using TClock = std::chrono::steady_clock;

    // Sets the defaults: RemoteHost DefaultRemoteHost(), RemotePort "25", empty lists, and the
    // default header template.
    explicit TSmtpSendMail(TComponent* owner);
    ~TSmtpSendMail() override;

    const TStringLines& Attachments() const noexcept { return FAttachments; }
    TStringLines& Attachments() noexcept { return FAttachments; }
    virtual void SetAttachments(const TStringLines& lines);
    const TStringLines& MailBody() const noexcept { return FMailBody; }
    TStringLines& MailBody() noexcept { return FMailBody; }
    virtual void SetMailBody(const TStringLines& lines);
    const TStringLines& MailHeader() const noexcept { return FMailHeader; }
    TStringLines& MailHeader() noexcept { return FMailHeader; }
    virtual void SetMailHeader(const TStringLines& lines);

    const std::string& MailFrom() const noexcept { return FMailFrom; }
    void SetMailFrom(std::string value) { FMailFrom = std::move(value); }
    // The envelope sender (MAIL FROM), when it is not the address of MailFrom: where bounces go.
    void SetEnvelopeFrom(std::string address) { FEnvelopeFrom = std::move(address); }
    // What MAIL FROM gives: EnvelopeFrom, else MailFrom (whose address is taken).
    const std::string& EnvelopeSender() const noexcept {
        return FEnvelopeFrom.empty() ? FMailFrom : FEnvelopeFrom;
    }
    // RFC 3461 envelope id: when set and the server's EHLO reply offers DSN, MAIL FROM asks for
    // bounces that carry the headers only and this id (RET=HDRS ENVID=...), so that a bounce
    // names the submission without carrying the student's answers back.
    const std::string& EnvelopeId() const noexcept { return FEnvelopeId; }
    void SetEnvelopeId(std::string id) { FEnvelopeId = std::move(id); }
    const std::string& MailTo() const noexcept { return FMailTo; }
    void SetMailTo(std::string value) { FMailTo = std::move(value); }
    const std::string& MailBCC() const noexcept { return FMailBCC; }
    void SetMailBCC(std::string value) { FMailBCC = std::move(value); }
    const std::string& MailCC() const noexcept { return FMailCC; }
    void SetMailCC(std::string value) { FMailCC = std::move(value); }
    const std::string& MailSubject() const noexcept { return FMailSubject; }
    void SetMailSubject(std::string value) { FMailSubject = std::move(value); }
    // The charset a subject with bytes above 127 is encoded in: the one the body declares.
    const std::string& HeaderCharset() const noexcept { return FHeaderCharset; }
    void SetHeaderCharset(std::string value) { FHeaderCharset = std::move(value); }
    TBodyEntryEvent OnBodyEntry;

    // TLS and authentication. With Tls Off and no User the dialogue is the plain one with HELO;
    // otherwise EHLO. A TLS step that fails ends the send: there is no fall-back to plain text.
    // The password goes only over TLS (AUTH PLAIN, or LOGIN when the server offers only that);
    // it is never part of LastReply.
    TTlsMode Tls() const noexcept { return FTlsMode; }
    void SetTls(TTlsMode mode) { FTlsMode = mode; }
    const std::string& CAFile() const noexcept { return FCAFile; }
    void SetCAFile(std::string path) { FCAFile = std::move(path); }
    const std::string& User() const noexcept { return FUser; }
    void SetUser(std::string user) { FUser = std::move(user); }
    void SetPassword(std::string password) { FPassword = std::move(password); }
    // TLS or login settings that cannot be used, and why: while set, SendMail makes no connection
    // and fails (Failure Insecure, Reply the reason), so that a mistake in them never sends in
    // plain text or without the login. Empty clears it.
    void SetSecurityFault(std::string reason) { FSecurityFault = std::move(reason); }
    const std::string& SecurityFault() const noexcept { return FSecurityFault; }

    TClock::time_point Deadline() const noexcept { return FDeadline; }
    std::int32_t ReplyCode() const noexcept { return FReplyCode; }
    const std::string& LastReply() const noexcept { return FLastReply; }

    // Delivers one mail within `seconds`. True only when the server accepted the mail and
    // answered QUIT with 221; the connection is closed on every path. Raises only what the
    // platform raises (an attachment that cannot be opened, a malformed port).
    bool SendMail(std::int32_t seconds);
    // How the last SendMail (or CheckServer) ended.
    const TSmtpOutcome& Outcome() const noexcept { return FOutcome; }
    // The opening of a send and no more, to check the settings: look-up, connection, greeting,
    // HELO or EHLO, STARTTLS or TLS with the certificate check and the login as SendMail makes
    // them, within `seconds`, then QUIT. Sends no envelope and no mail. True when every step
    // went and QUIT was answered with 221; Outcome() says where it stopped otherwise. Raises only
    // what the platform raises (a malformed port).
    bool CheckServer(std::int32_t seconds);

    // The message exactly as a send puts it on the wire between DATA and the final "." line:
    // header, body and attachments after transparency. Attachment files are read whole. Raises
    // what building raises (an attachment that cannot be opened).
    std::string ComposeMessage();
    // When set, SendMail sends these bytes (as ComposeMessage gave them) as the message instead
    // of building one; the envelope still comes from MailFrom, MailTo, MailCC and MailBCC.
    void SetPreparedMessage(std::optional<std::string> wire) { FPreparedMessage = std::move(wire); }

    // Body sinks: OnBodyEntry handlers call WriteBodyText to stand in for their placeholder.
    virtual void AppendBodyBuffer(const std::string& text);
    virtual void WriteBodyText(const std::string& text);
    // The body collected by the send running on the calling thread.
    static std::string& BodyBuffer();

    // `text` with the first case-blind occurrence of `placeholder` replaced by `value`.
    static std::string ReplacePlaceholder(std::string_view text, std::string_view placeholder,
                                          std::string_view value);

protected:
    bool ConnectAndGreet();
    bool SendMailFrom();
    bool SendRecipients();
    bool StartData();
    bool SendMessageData();
    bool SendQuit();
    // Reads one complete reply (through its last line) into LastReply and ReplyCode.
    void ReadReply();
    void SendBody(const std::string& text);
    void SendFileBase64(const std::string& path);

private:
    void BeginSend(std::int32_t seconds);
    bool SendCommand(const std::string& line, std::initializer_list<int> accepted);
    void WriteMessage();
    // Message text goes to the capture of ComposeMessage when there is one, else to the server.
    void Emit(const std::string& text);
    void NoteFailure();
    bool UsesExtensions() const { return FTlsMode != TTlsMode::Off || !FUser.empty(); }
    bool SendHelo();
    bool SendEhlo();
    bool BeginTls();
    bool NegotiateStartTls();
    bool Authenticate();
    // Ends a step for a reason of the sender's own (Failure Insecure): ReplyCode -1, LastReply
    // the reason.
    bool FailStep(std::string reason);
    bool DeadlinePassed() const { return TClock::now() >= FDeadline; }
    int MillisecondsLeft(TClock::time_point until) const;
    std::string BuildHeaderText(std::string& partHeader) const;
    void WalkBodyPlaceholders(std::string_view text);
    void SendAttachment(const std::string& line);

    TStringLines FAttachments;
    std::string FMailFrom;
    std::string FEnvelopeFrom;
    std::string FEnvelopeId;
    std::string FMailTo;
    std::string FMailBCC;
    std::string FMailCC;
    std::string FMailSubject;
    std::string FHeaderCharset = "iso-8859-1";
    TStringLines FMailBody;
    TStringLines FMailHeader;
    TClock::time_point FDeadline{};
    std::int32_t FReplyCode = 0;
    std::string FLastReply;
    // What the server sent beyond the last reply taken.
    TSmtpReplyReader FReplies;
    bool FBodyQuotedPrintable = false;
    TSmtpOutcome FOutcome;
    std::optional<std::string> FPreparedMessage;
    std::string* FCapture = nullptr;
    TTlsMode FTlsMode = TTlsMode::Off;
    std::string FCAFile;
    std::string FUser;
    std::string FPassword;
    TSmtpExtensions FExtensions;
    bool FOwnFailure = false;
    // The local name the EHLO commands of the current send give.
    std::string FEhloName;
    std::string FSecurityFault;
};

} // namespace zd
