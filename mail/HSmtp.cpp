#include "mail/HSmtp.h"

#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <mutex>

namespace zd {

namespace {

constexpr auto ConnectWaitLimit = std::chrono::seconds(20);
constexpr int ConnectPollMs = 100;
// Reply waits block on the socket; the slice only bounds how long a missed wake-up can cost.
constexpr int ReplyPollMs = 100;
// A reply longer than this is taken as it stands: no honest server sends one.
constexpr std::size_t MaxReplyBytes = 64 * 1024;
constexpr std::size_t Base64LineChars = 60;
// A multiple of three, so block reads encode exactly as reads of three bytes would.
constexpr std::size_t Base64ReadBlock = 3 * 16384;
constexpr std::size_t SendBatchBytes = 16 * 1024;
constexpr int QuotedPrintableLineMax = 76;
// RFC 5322 2.1.1: header lines should not exceed 78 characters; RFC 2047 2: an encoded word is at
// most 75.
constexpr std::size_t HeaderLineMax = 78;
constexpr std::size_t EncodedWordMax = 75;
// The longest UTF-8 sequence; longer runs of continuation bytes are not one character.
constexpr std::size_t Utf8CharMax = 4;
constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::mutex DefaultHostLock;
std::string& DefaultHostSetting() {
    static std::string host = DefaultMailHost;
    return host;
}

thread_local std::string ThreadBodyBuffer;

const TStringLines& DefaultHeaderTemplate() {
    static const TStringLines lines = {
        "From: %MAILFROM%",
        "To: %MAILTO%",
        "CC: %MAILCC%",
        "BCC: %MAILBCC%",
        "Subject: %SUBJECT% ",
        "Mime-Version: 1.0",
        "Content-Type: text/plain; charset=iso-8859-1",
    };
    return lines;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string WithoutChars(std::string_view text, std::string_view drop) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (drop.find(c) == std::string_view::npos) {
            out += c;
        }
    }
    return out;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The part of an attachment's display name that names the file: after its last path separator.
std::string AttachmentFileName(std::string_view displayName) {
    const std::size_t cut = displayName.find_last_of("\\/:");
    const std::string_view name =
        cut == std::string_view::npos ? displayName : displayName.substr(cut + 1);
    // A quote would end the quoted parameter early and let the name inject header text.
    return WithoutChars(name, "\r\n\"");
}

void SplitAttachmentLine(std::string_view line, std::string& displayName, std::string& path) {
    const std::string trimmed = Trim(line);
    const std::size_t open = trimmed.find('<');
    const std::size_t close = trimmed.find('>');
    if (open != std::string::npos && close != std::string::npos && close + 1 == trimmed.size() &&
        open < close) {
        displayName = Trim(std::string_view(trimmed).substr(0, open));
        path = Trim(std::string_view(trimmed).substr(open + 1, close - open - 1));
        return;
    }
    displayName = trimmed;
    path = trimmed;
}

void AppendBase64Group(const unsigned char* bytes, std::size_t count, std::string& out) {
    const unsigned b0 = bytes[0];
    const unsigned b1 = count > 1 ? bytes[1] : 0;
    const unsigned b2 = count > 2 ? bytes[2] : 0;
    out += Base64Alphabet[b0 >> 2];
    out += Base64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += count > 1 ? Base64Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
    out += count > 2 ? Base64Alphabet[b2 & 0x3F] : '=';
}

bool IsPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// RFC 2047 5 (3): the characters an encoded word may carry as they are wherever it stands, in
// a subject as well as in a display name.
bool IsQLiteral(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view("!*+-/").find(c) != std::string_view::npos;
}

void AppendQEncoded(char c, std::string& out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    if (c == ' ') {
        out += '_';
    } else if (IsQLiteral(c)) {
        out += c;
    } else {
        const auto byte = static_cast<unsigned char>(c);
        out += '=';
        out += Hex[byte >> 4];
        out += Hex[byte & 0x0F];
    }
}

// Bytes of the character at `at`: RFC 2047 5 forbids splitting a character between two words.
std::size_t CharLength(std::string_view text, std::size_t at, bool utf8) {
    std::size_t length = 1;
    while (utf8 && length < Utf8CharMax && at + length < text.size() &&
           (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
        ++length;
    }
    return length;
}

// Q-encoded words of `text`: the first at most `firstRoom` characters long, the others at most
// `room`, joined by `separator`. A word always takes at least one character.
std::string EncodeWords(std::string_view text, std::string_view charset, std::size_t firstRoom,
                        std::size_t room, std::string_view separator) {
    const std::string open = "=?" + std::string(charset) + "?Q?";
    constexpr std::string_view close = "?=";
    const bool utf8 = SameText(charset, "utf-8") || SameText(charset, "utf8");
    std::string out;
    std::string word;
    std::size_t limit = std::min(firstRoom, EncodedWordMax);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = CharLength(text, at, utf8);
        std::string encoded;
        for (const char c : text.substr(at, length)) {
            AppendQEncoded(c, encoded);
        }
        const bool full = open.size() + word.size() + encoded.size() + close.size() > limit;
        if (full && !word.empty()) {
            out += open + word + std::string(close) + std::string(separator);
            word.clear();
            limit = std::min(room, EncodedWordMax);
        } else if (full && out.empty() && limit < std::min(room, EncodedWordMax)) {
            // No room left on the first line: the words start on the next one.
            out += separator;
            limit = std::min(room, EncodedWordMax);
        }
        word += encoded;
        at += length;
    }
    if (!word.empty()) {
        out += open + word + std::string(close);
    }
    return out;
}

void AppendQuotedPrintableLine(std::string_view line, std::string& out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    int column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        // Blanks at the end of a line would be stripped in transit (RFC 2045 6.7 rule 3).
        const bool literal =
            (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        const int width = literal ? 1 : 3;
        if (column + width > QuotedPrintableLineMax - 1) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += Hex[c >> 4];
            out += Hex[c & 0x0F];
        }
        column += width;
    }
}

bool IsResolveError(std::int32_t code) {
    return code >= WsaHostNotFound && code <= WsaNoData;
}

} // namespace

bool TSmtpOutcome::Permanent() const noexcept {
    const bool refusableStep = Step == TSmtpStep::MailFrom || Step == TSmtpStep::Rcpt ||
                               Step == TSmtpStep::Data || Step == TSmtpStep::EndOfData;
    return Failure == TSmtpFailure::Rejected && refusableStep && ReplyCode >= 500 &&
           ReplyCode <= 599;
}

std::string DefaultRemoteHost() {
    const std::lock_guard guard(DefaultHostLock);
    return DefaultHostSetting();
}

void SetDefaultRemoteHost(std::string host) {
    const std::lock_guard guard(DefaultHostLock);
    DefaultHostSetting() = std::move(host);
}

std::string FormatAddressList(std::string_view list, bool withNames) {
    std::string result;
    std::string rest(list);
    while (rest.size() > 1) {
        std::size_t separator = rest.find(',');
        if (separator == std::string::npos) {
            separator = rest.find(';');
        }
        std::string item;
        if (separator != std::string::npos) {
            item = Trim(std::string_view(rest).substr(0, separator));
            rest = Trim(std::string_view(rest).substr(separator + 1));
        } else {
            item = Trim(rest);
            rest.clear();
        }
        std::string name;
        std::string address;
        const auto cut = std::find_if(item.rbegin(), item.rend(),
                                      [](char c) { return IsBlankOrControl(c) || c == '<'; });
        if (cut != item.rend()) {
            const auto at = static_cast<std::size_t>(item.rend() - cut - 1);
            name = Trim(std::string_view(item).substr(0, at));
            address = Trim(std::string_view(item).substr(at + 1));
        }
        if (cut == item.rend() || name.empty()) {
            address = item;
        }
        address = WithoutChars(address, "<>\r\n");
        // A NUL would end the header line early for many a mail program, a CR or LF start another.
        name = WithoutControlBytes(name);
        if (!result.empty()) {
            result += ',';
        }
        if (withNames) {
            result += Trim(Trim(name) + " <" + Trim(address) + ">");
        } else {
            result += "<" + Trim(address) + ">";
        }
    }
    return result;
}

std::string NormalizeLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string DotStuff(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && c == '.') {
            out += '.';
        }
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string EncodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            AppendQuotedPrintableLine(text.substr(start), out);
            break;
        }
        AppendQuotedPrintableLine(text.substr(start, end - start), out);
        out += "\r\n";
        start = end + 2;
    }
    return out;
}

bool DeclaresQuotedPrintable(const TStringLines& header) {
    static constexpr std::string_view Field = "Content-Transfer-Encoding:";
    return std::any_of(header.begin(), header.end(), [](const std::string& line) {
        const std::string trimmed = Trim(line);
        return StartsText(trimmed, Field) &&
               SameText(Trim(std::string_view(trimmed).substr(Field.size())), "quoted-printable");
    });
}

std::string WithoutControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte != 127) {
            out += c;
        }
    }
    return out;
}

std::string EncodeHeaderText(std::string_view text, std::string_view charset, std::size_t column,
                             std::size_t tail) {
    if (IsPrintableAscii(text) && column + text.size() + tail <= HeaderLineMax) {
        return std::string(text);
    }
    const std::size_t lineRoom = HeaderLineMax - std::min(tail, HeaderLineMax);
    const std::size_t firstRoom = lineRoom > column ? lineRoom - column : 0;
    const std::size_t room = lineRoom > 1 ? lineRoom - 1 : 0; // a folded line starts with a blank
    return EncodeWords(text, charset, firstRoom, room, "\r\n ");
}

std::string EncodeHeaderWords(std::string_view text, std::string_view charset) {
    if (IsPrintableAscii(text)) {
        return std::string(text);
    }
    return EncodeWords(text, charset, EncodedWordMax, EncodedWordMax, " ");
}

TSmtpSendMail::TSmtpSendMail(TComponent* owner)
    : TTCPClient(owner)
    , FMailHeader(DefaultHeaderTemplate()) {
    FRemotePort = "25";
    FRemoteHost = DefaultRemoteHost();
}

TSmtpSendMail::~TSmtpSendMail() = default;

void TSmtpSendMail::SetAttachments(const TStringLines& lines) {
    FAttachments = lines;
}

void TSmtpSendMail::SetMailBody(const TStringLines& lines) {
    FMailBody = lines;
}

void TSmtpSendMail::SetMailHeader(const TStringLines& lines) {
    FMailHeader = lines;
}

std::string& TSmtpSendMail::BodyBuffer() {
    return ThreadBodyBuffer;
}

void TSmtpSendMail::AppendBodyBuffer(const std::string& text) {
    ThreadBodyBuffer += text;
}

void TSmtpSendMail::WriteBodyText(const std::string& text) {
    AppendBodyBuffer(text);
}

std::string TSmtpSendMail::ReplacePlaceholder(std::string_view text, std::string_view placeholder,
                                              std::string_view value) {
    const std::size_t at =
        placeholder.empty() ? std::string_view::npos : FindText(text, placeholder);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    std::string out(text.substr(0, at));
    out += value;
    out += text.substr(at + placeholder.size());
    return out;
}

bool TSmtpSendMail::SendMail(std::int32_t seconds) {
    ThreadBodyBuffer.clear();
    FDeadline = TClock::now() + std::chrono::seconds(seconds);
    FReplies.Clear();
    FOutcome = TSmtpOutcome{};
    FExtensions = TSmtpExtensions();
    FOwnFailure = false;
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

void TSmtpSendMail::NoteFailure() {
    FOutcome.ReplyCode = FReplyCode;
    FOutcome.Reply = FLastReply;
    FOutcome.SocketError = FLastError;
    if (FOwnFailure) {
        FOutcome.Failure = TSmtpFailure::Insecure;
    } else if (FOutcome.Step == TSmtpStep::Connect) {
        FOutcome.ReplyCode = 0;
        FOutcome.Reply.clear();
        if (IsResolveError(FLastError)) {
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
    Connect();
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
    FExtensions = TSmtpExtensions();
    std::string hostName;
    if (!LocalHostFqdn(hostName)) {
        return FailStep("the local host has no name to greet the server with");
    }
    if (!SendCommand("EHLO " + hostName, {250})) {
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
    FOutcome.Step = TSmtpStep::Helo;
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
    return SendCommand("MAIL FROM:" + FormatAddressList(FMailFrom, false), {250});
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

bool TSmtpSendMail::SendQuit() {
    FOutcome.Step = TSmtpStep::Quit;
    return SendCommand("QUIT", {221});
}

namespace {

// The header text as pieces: template text, and values put in (second = true). Values are never
// searched for placeholders, so that text from a form cannot move another value.
using THeaderPieces = std::vector<std::pair<std::string, bool>>;

// Replaces the first case-blind occurrence of `placeholder` in the template pieces with
// valueAt(column, tail): the column where the value starts and the characters after it on its line.
template <typename TValueAt>
void ReplaceInTemplateText(THeaderPieces& pieces, std::string_view placeholder, TValueAt valueAt) {
    std::size_t column = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string text = pieces[i].first;
        const std::size_t at = pieces[i].second ? std::string::npos : FindText(text, placeholder);
        if (at == std::string::npos) {
            const std::size_t lf = text.rfind('\n');
            column = lf == std::string::npos ? column + text.size() : text.size() - lf - 1;
            continue;
        }
        const std::size_t lf = text.rfind('\n', at);
        column = lf == std::string::npos ? column + at : at - lf - 1;
        const std::size_t after = at + placeholder.size();
        const std::size_t lineEnd = std::min(text.find("\r\n", after), text.size());
        std::string value = valueAt(column, lineEnd - after);
        pieces[i].first = text.substr(0, at);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      {{std::move(value), true}, {text.substr(after), false}});
        return;
    }
}

} // namespace

std::string TSmtpSendMail::BuildHeaderText(std::string& partHeader) const {
    std::string header;
    for (const std::string& line : FMailHeader) {
        if (Trim(line).empty()) {
            continue;
        }
        if (!FAttachments.empty() && StartsText(line, "CONTENT")) {
            partHeader += line + "\r\n";
            continue;
        }
        if (Contains(line, "CC:") && Contains(line, "%MAILCC%") && FMailCC.empty()) {
            continue;
        }
        if (Contains(line, "BCC:") && Contains(line, "%MAILBCC%")) {
            continue; // blind copies belong to the envelope only
        }
        header += line + "\r\n";
    }
    const std::pair<std::string_view, std::string> values[] = {
        {"%MAILTO%", FormatAddressList(FMailTo, true)},
        {"%MAILCC%", FormatAddressList(FMailCC, true)},
        {"%MAILBCC%", FormatAddressList(FMailBCC, true)},
        {"%MAILFROM%", FormatAddressList(FMailFrom, true)},
        {"%MAILSUBJECT%", FMailSubject},
        {"%SUBJECT%", FMailSubject},
    };
    THeaderPieces pieces{{header, false}};
    for (const auto& [placeholder, value] : values) {
        // A control byte would start a header line of the sender's choosing or hide one.
        const std::string clean = WithoutControlBytes(value);
        const bool isSubject = placeholder.ends_with("SUBJECT%");
        ReplaceInTemplateText(pieces, placeholder, [&](std::size_t column, std::size_t tail) {
            return isSubject ? EncodeHeaderText(clean, FHeaderCharset, column, tail) : clean;
        });
    }
    header.clear();
    for (const auto& piece : pieces) {
        header += piece.first;
    }
    return header;
}

std::string TSmtpSendMail::ComposeMessage() {
    std::string message;
    FCapture = &message;
    try {
        WriteMessage();
    } catch (...) {
        FCapture = nullptr;
        throw;
    }
    FCapture = nullptr;
    return message;
}

void TSmtpSendMail::Emit(const std::string& text) {
    if (FCapture) {
        *FCapture += text;
    } else {
        SendText(text);
    }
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

void TSmtpSendMail::WriteMessage() {
    ThreadBodyBuffer.clear();
    std::string partHeader;
    std::string block = BuildHeaderText(partHeader);
    if (!FAttachments.empty()) {
        block += "Mime-Version: 1.0\r\n";
        block +=
            std::string("Content-Type: multipart/mixed; boundary=\"") + MimeBoundary + "\"\r\n";
        block += "\r\nThis is a multipart message in MIME format\r\n\r\n";
        block += std::string("--") + MimeBoundary + "\r\n";
        block += partHeader;
    }
    block += "\r\n";
    // Template lines are sent as DATA too, so they get the same transparency as the body.
    Emit(DotStuff(NormalizeLineBreaks(block)));
    FBodyQuotedPrintable = DeclaresQuotedPrintable(FMailHeader);
    std::string body;
    for (const std::string& line : FMailBody) {
        body += line;
        body += "\r\n";
    }
    SendBody(body);
    for (const std::string& line : FAttachments) {
        SendAttachment(line);
    }
    if (!FAttachments.empty()) {
        Emit(std::string("\r\n--") + MimeBoundary + "--\r\n");
    }
}

void TSmtpSendMail::SendAttachment(const std::string& line) {
    std::string displayName;
    std::string path;
    SplitAttachmentLine(line, displayName, path);
    const std::string fileName = AttachmentFileName(displayName);
    std::string partHeader = std::string("--") + MimeBoundary + "\r\n";
    partHeader += "Content-Type: application/octet-stream; name=\"" + fileName + "\"\r\n";
    partHeader += "Content-Transfer-Encoding: Base64\r\n";
    partHeader += "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n\r\n";
    Emit(partHeader);
    SendFileBase64(path);
    Emit("\r\n");
}

void TSmtpSendMail::WalkBodyPlaceholders(std::string_view text) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t first = text.find('%', pos);
        if (first == std::string_view::npos) {
            WriteBodyText(std::string(text.substr(pos)));
            return;
        }
        WriteBodyText(std::string(text.substr(pos, first - pos)));
        const std::size_t second = text.find('%', first + 1);
        const std::string_view between = second == std::string_view::npos
                                             ? std::string_view()
                                             : text.substr(first + 1, second - first - 1);
        // A name never spans a blank or a line end: "50% of 100%" stays text.
        if (second != std::string_view::npos &&
            std::none_of(between.begin(), between.end(), IsBlankOrControl)) {
            OnBodyEntry(Trim(between));
            pos = second + 1;
        } else {
            WriteBodyText("%");
            pos = first + 1;
        }
    }
}

void TSmtpSendMail::SendBody(const std::string& text) {
    if (OnBodyEntry) {
        WalkBodyPlaceholders(text);
    } else {
        WriteBodyText(text);
    }
    // A bare CR or LF must not reach the wire: a server reading "\n.\n" as the end of data
    // would take the rest as a second mail (SMTP smuggling).
    std::string wire = NormalizeLineBreaks(ThreadBodyBuffer);
    if (FBodyQuotedPrintable) {
        wire = EncodeQuotedPrintable(wire);
    }
    ThreadBodyBuffer = DotStuff(wire);
    Emit(ThreadBodyBuffer);
}

void TSmtpSendMail::SendFileBase64(const std::string& path) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    std::string block(Base64ReadBlock, '\0');
    std::string out;
    std::string line;
    for (;;) {
        const std::size_t got = file.ReadSome(block.data(), block.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
        for (std::size_t i = 0; i < got; i += 3) {
            AppendBase64Group(bytes + i, std::min<std::size_t>(3, got - i), line);
            if (line.size() >= Base64LineChars) {
                out += line;
                out += "\r\n";
                line.clear();
            }
        }
        if (out.size() >= SendBatchBytes || (got < block.size() && !out.empty())) {
            Emit(out);
            out.clear();
        }
        if (got < block.size()) {
            break;
        }
    }
    if (!line.empty()) {
        Emit(line + "\r\n");
    }
}

} // namespace zd
