/*
 * Parses a server's EHLO reply into the flags of TSmtpExtensions and encodes bytes as Base64.
 * ParseEhloReply cuts the reply into lines and checks each line's three-digit code with
 * SplitReplyLine. ReadKeywordLine sets one flag per known keyword and hands AUTH parameters to
 * ReadAuthMechanisms, which walks them word by word with NextWord. The first line only fixes the
 * code that every later line must carry.
 */
#include "mail/HSmtpExt.h"

#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "ddd", "ddd text" or "ddd-text": true with the code and the text after the separator.
bool SplitReplyLine(std::string_view line, std::string_view& code, std::string_view& text) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
        return false;
    }
    // Only a blank or a hyphen may follow the code, so "2500" or "250x" are rejected.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        return false;
    }
    code = line.substr(0, 3);
    // Skips the separator: for "250-SIZE 100" the text is "SIZE 100", and a bare "250" gives empty
    // text.
    text = line.size() > 3 ? line.substr(4) : std::string_view();
    return true;
}

// The next blank-separated word of `text`, which loses it.
std::string_view NextWord(std::string_view& text) {
    // Leading blanks are skipped; a text of only blanks yields an empty word and an emptied text,
    // which ends the loop in ReadAuthMechanisms.
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = std::string_view();
        return text;
    }
    text.remove_prefix(start);
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

void ReadAuthMechanisms(std::string_view mechanisms, TSmtpExtensions& extensions) {
    for (std::string_view word = NextWord(mechanisms); !word.empty(); word = NextWord(mechanisms)) {
        // Flags only ever turn on, so a mechanism named on any AUTH line stays set.
        extensions.AuthPlain = extensions.AuthPlain || SameText(word, "PLAIN");
        extensions.AuthLogin = extensions.AuthLogin || SameText(word, "LOGIN");
    }
}

void ReadKeywordLine(std::string_view text, TSmtpExtensions& extensions) {
    // Cutting at a blank or "=" takes both "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN" to keyword
    // AUTH with parameters "PLAIN LOGIN"; unknown keywords set nothing.
    const std::size_t end = text.find_first_of(" =");
    const std::string_view keyword = text.substr(0, end);
    const std::string_view parameters =
        end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (SameText(keyword, "STARTTLS")) {
        extensions.StartTls = true;
    } else if (SameText(keyword, "DSN")) {
        extensions.Dsn = true;
    } else if (SameText(keyword, "AUTH")) {
        ReadAuthMechanisms(parameters, extensions);
    }
}

} // namespace

TSmtpExtensions ParseEhloReply(std::string_view reply) {
    TSmtpExtensions extensions;
    std::string_view replyCode;
    bool greetingLine = true;
    while (!reply.empty()) {
        const std::size_t lf = reply.find('\n');
        std::string_view line = reply.substr(0, lf);
        // Drops the line and its LF; a last line without LF is taken whole.
        reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::string_view code;
        std::string_view text;
        const bool wellFormed = SplitReplyLine(line, code, text);
        if (greetingLine) {
            if (!wellFormed) {
                return extensions; // not a reply at all
            }
            // The view points into the caller's reply buffer, which stays alive for the whole
            // loop.
            replyCode = code;
            greetingLine = false;
            continue;
        }
        // Malformed lines and lines with another code are skipped without ending the parse.
        if (wellFormed && code == replyCode) {
            ReadKeywordLine(text, extensions);
        }
    }
    return extensions;
}

std::string EncodeBase64(std::string_view bytes) {
    static constexpr char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = count > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned b2 = count > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        out += Alphabet[b0 >> 2];
        out += Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        // A short last group is padded: the single byte "M" (77) gives index 77 >> 2 = 19, then
        // (77 & 3) << 4 = 16, so "TQ==".
        out += count > 1 ? Alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out += count > 2 ? Alphabet[b2 & 0x3F] : '=';
    }
    return out;
}

} // namespace zd
