#pragma once
// TLS and login of the quiz mail: zdmail.ini's TLS, CAFile, User, Password and PasswordFile, read
// for every request, applied to the sender.

#include "app/QuizSettings.h"
#include "mail/HSmtp.h"

#include <string>
#include <string_view>

namespace zd {

// "off" (or empty), "starttls" or "smtps", without regard to case. Throws Exception for any
// other value: a mistyped setting must not quietly send in plain text.
TTlsMode ParseTlsMode(std::string_view value);

// The password in `path`: the file's text without its line end. Refused (Exception naming the
// file and its mode) when its group or others may read or write it, as ssh refuses such keys,
// and when it is empty. The text of an error never holds the password.
std::string ReadPasswordFile(const std::string& path);

// Sets the sender's Tls, CAFile, User and password from `settings`; relative CAFile and
// PasswordFile paths are taken from `programDir`. Settings that cannot be used (an unknown TLS
// value, keys that do not fit together, a refused PasswordFile) become the sender's
// SecurityFault, naming the keys: that send then fails without a connection and the mail stays
// for a mended setting. Never throws.
void ApplyMailSecurity(const TQuizSettings& settings, const std::string& programDir,
                       TSmtpSendMail& mail) noexcept;

} // namespace zd
