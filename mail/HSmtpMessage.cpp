// The message of TSmtpSendMail: the header from its template and placeholders, the body lines,
// attachments in Base64 (MIME multipart/mixed), composed once and sent with SMTP transparency.
#include "mail/HSmtp.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

constexpr std::size_t Base64LineChars = 60;
// A multiple of three, so block reads encode exactly as reads of three bytes would.
constexpr std::size_t Base64ReadBlock = 3 * 16384;
constexpr std::size_t SendBatchBytes = 16 * 1024;
constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

thread_local std::string ThreadBodyBuffer;

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The part of an attachment's display name that names the file: after its last path separator.
std::string AttachmentFileName(std::string_view displayName) {
    const std::size_t cut = displayName.find_last_of("\\/:");
    const std::string_view name =
        cut == std::string_view::npos ? displayName : displayName.substr(cut + 1);
    // A quote would end the quoted parameter early and let the name inject header text.
    std::string fileName(name);
    std::erase_if(fileName, [](char c) { return c == '\r' || c == '\n' || c == '"'; });
    return fileName;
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

} // namespace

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

bool IsAddressField(std::string_view line) {
    for (const std::string_view name : {"From:", "To:", "CC:", "BCC:", "Reply-To:", "Sender:"}) {
        if (StartsText(line, name)) {
            return true;
        }
    }
    return false;
}

// Every line of `text` (CR LF ended) folded: a server may refuse a line over 998 characters, and
// a name or address list from a form can make one.
std::string FoldHeaderText(std::string_view text) {
    std::string out;
    bool addresses = false;
    while (!text.empty()) {
        const std::size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
            addresses = IsAddressField(line);
        }
        out += FoldHeaderLine(line, addresses);
        if (end == std::string_view::npos) {
            break;
        }
        out += "\r\n";
        text.remove_prefix(end + 2);
    }
    return out;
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
    std::string text;
    for (const auto& piece : pieces) {
        text += piece.first;
    }
    return FoldHeaderText(text);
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
