#pragma once
// What an SMTP server offers in its EHLO reply (RFC 5321 4.1.1.1): the extensions the sender
// uses, STARTTLS (RFC 3207), AUTH (RFC 4954) and DSN (RFC 3461). Standalone, so tests and fuzz
// targets reach it.

#include <string>
#include <string_view>

namespace zd {

struct TSmtpExtensions {
    bool StartTls = false;
    bool AuthPlain = false;
    bool AuthLogin = false;
    bool Dsn = false; // RFC 3461 delivery status notifications
};

// Reads the keyword lines of a complete EHLO reply ("250-NAME ...", last "250 NAME ..."). The
// first line names the server and is no keyword; lines that do not carry the first line's code
// are ignored. Keywords and mechanisms compare without regard to case; the old "AUTH=" form
// counts too. Never throws.
TSmtpExtensions ParseEhloReply(std::string_view reply);

// RFC 4648 Base64 of `bytes`, on one line.
std::string EncodeBase64(std::string_view bytes);

} // namespace zd
