#pragma once
// SMTP mail sender: one mail per SendMail call, built from a header template with placeholders,
// body lines and optional file attachments (MIME multipart/mixed, Base64), delivered by plain
// SMTP (HELO, MAIL FROM, RCPT TO, DATA, QUIT) under one overall deadline.

#include "mail/HSmtpExt.h"
#include "mail/HSockets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

using TStringLines = std::vector<std::string>;
// (EntryName): the name between two "%" of the body; the handler writes its value through
// WriteBodyText.
using TBodyEntryEvent = std::function<void(const std::string&)>;

// The site's mail server as the sender's default RemoteHost, read when a sender is created.
// SetDefaultRemoteHost changes it for senders created afterwards (process-wide).
inline constexpr const char* DesignDefaultRemoteHost = "mailhost";
std::string DefaultRemoteHost();
void SetDefaultRemoteHost(std::string host);

// How the connection is protected: not at all (the plain dialogue), TLS after EHLO and STARTTLS,
// or TLS from the first byte (usually port 465).
enum class TTlsMode : std::uint8_t { Off, StartTls, Smtps };

inline constexpr const char* MimeBoundary = "64fd12hzzZ146r703k319Ap";

// Normalises a typed address list ("Name <a@b>, c@d" or ";"-separated) into "<a@b>,<c@d>" or,
// with names, "Name <a@b>,<c@d>". Never throws.
std::string FormatAddressList(std::string_view list, bool withNames);

// Body codecs, standalone so that tests and fuzz targets reach them directly.
// Every bare CR or LF becomes CR LF, so that no line end but CR LF reaches the DATA stream.
std::string NormalizeLineBreaks(std::string_view text);
// RFC 5321 4.5.2 transparency: one more "." before every line that begins with ".".
std::string DotStuff(std::string_view text);
// RFC 2045 6.7 quoted-printable of CR LF text: lines of at most 76 characters, soft breaks.
std::string EncodeQuotedPrintable(std::string_view text);
// Whether a header template declares quoted-printable as its transfer encoding.
bool DeclaresQuotedPrintable(const TStringLines& header);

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
    const std::string& MailTo() const noexcept { return FMailTo; }
    void SetMailTo(std::string value) { FMailTo = std::move(value); }
    const std::string& MailBCC() const noexcept { return FMailBCC; }
    void SetMailBCC(std::string value) { FMailBCC = std::move(value); }
    const std::string& MailCC() const noexcept { return FMailCC; }
    void SetMailCC(std::string value) { FMailCC = std::move(value); }
    const std::string& MailSubject() const noexcept { return FMailSubject; }
    void SetMailSubject(std::string value) { FMailSubject = std::move(value); }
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

    TClock::time_point Deadline() const noexcept { return FDeadline; }
    std::int32_t ReplyCode() const noexcept { return FReplyCode; }
    const std::string& LastReply() const noexcept { return FLastReply; }

    // Delivers one mail within `seconds`. True only when the server accepted the mail and
    // answered QUIT with 221; the connection is closed on every path. Raises only what the
    // platform raises (an attachment that cannot be opened, a malformed port).
    bool SendMail(std::int32_t seconds);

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
    bool SendCommand(const std::string& line, std::initializer_list<int> accepted);
    bool UsesExtensions() const { return FTlsMode != TTlsMode::Off || !FUser.empty(); }
    bool SendHelo();
    bool SendEhlo();
    bool BeginTls();
    bool NegotiateStartTls();
    bool Authenticate();
    // Ends a step for a reason of the sender's own: ReplyCode -1, LastReply the reason.
    bool FailStep(std::string reason);
    // Ends a step the server refused: its reply, told what it answered.
    bool RefusedStep(std::string_view what);
    bool DeadlinePassed() const { return TClock::now() >= FDeadline; }
    int MillisecondsLeft(TClock::time_point until) const;
    std::string BuildHeaderText(std::string& partHeader) const;
    void WalkBodyPlaceholders(std::string_view text);
    void SendAttachment(const std::string& line);

    TStringLines FAttachments;
    std::string FMailFrom;
    std::string FMailTo;
    std::string FMailBCC;
    std::string FMailCC;
    std::string FMailSubject;
    TStringLines FMailBody;
    TStringLines FMailHeader;
    TClock::time_point FDeadline{};
    std::int32_t FReplyCode = 0;
    std::string FLastReply;
    // Bytes that arrived after the end of the last complete reply.
    std::string FPendingReply;
    bool FBodyQuotedPrintable = false;
    TTlsMode FTlsMode = TTlsMode::Off;
    std::string FCAFile;
    std::string FUser;
    std::string FPassword;
    TSmtpExtensions FExtensions;
};

} // namespace zd
