/*
 * Turns the quiz settings' security keys into settings on a TSmtpSendMail: the TLS mode, the CA
 * file and the login, with relative paths taken from the program's folder. ApplyMailSecurity turns
 * any error in these settings into a fault text on the mail object instead of an exception.
 */
#include "app/MailSecurity.h"

#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdio>

namespace zd {

namespace {

// The read and write bits of group and others; any one of them set makes ReadPasswordFile refuse
// the file.
constexpr unsigned GroupOrOthersReadWrite = 0066;

// Empty and absolute paths pass unchanged, so an unset CAFile stays empty. Otherwise exactly one
// slash joins the two: "etc" and "ca.pem" give "etc/ca.pem", and so do "etc/" and "ca.pem".
std::string FromProgramDir(const std::string& path, const std::string& programDir) {
    if (path.empty() || path.front() == '/') {
        return path;
    }
    return programDir.empty() || programDir.back() == '/' ? programDir + path
                                                          : programDir + "/" + path;
}

// User decides the case: without it, neither password source may be set; with it, exactly one must
// be. TLS and CAFile are set before these checks, so they stay applied even when the login throws.
void ApplyOrThrow(const TQuizSettings& settings, const std::string& programDir,
                  TSmtpSendMail& mail) {
    mail.SetTls(ParseTlsMode(settings.TLS));
    mail.SetCAFile(FromProgramDir(settings.CAFile, programDir));
    const bool hasPassword = !settings.Password.empty();
    const bool hasPasswordFile = !settings.PasswordFile.empty();
    if (settings.User.empty()) {
        if (hasPassword || hasPasswordFile) {
            throw Exception("Password or PasswordFile is set without User");
        }
        return;
    }
    if (!hasPassword && !hasPasswordFile) {
        throw Exception("User is set without Password or PasswordFile");
    }
    if (hasPassword && hasPasswordFile) {
        throw Exception("User has both Password and PasswordFile: keep one");
    }
    mail.SetUser(settings.User);
    mail.SetPassword(hasPassword
                         ? settings.Password
                         : ReadPasswordFile(FromProgramDir(settings.PasswordFile, programDir)));
}

std::string OctalMode(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

} // namespace

TTlsMode ParseTlsMode(std::string_view value) {
    const std::string mode = Trim(value);
    if (mode.empty() || SameText(mode, "off")) {
        return TTlsMode::Off;
    }
    if (SameText(mode, "starttls")) {
        return TTlsMode::StartTls;
    }
    if (SameText(mode, "smtps")) {
        return TTlsMode::Smtps;
    }
    throw Exception("TLS must be off, starttls or smtps, not '" + mode + "'");
}

std::string ReadPasswordFile(const std::string& path) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    const unsigned mode = file.Mode();
    if ((mode & GroupOrOthersReadWrite) != 0) {
        throw Exception("PasswordFile '" + path + "' is open to group or others (mode " +
                        OctalMode(mode) + "): allow its owner alone (chmod 600)");
    }
    std::string password = file.ReadAll();
    // One line, as an editor saves it: its line end is no part of the password.
    if (!password.empty() && password.back() == '\n') {
        password.pop_back();
    }
    // Then a carriage return, so a CR LF line end goes whole. Only one line end is removed:
    // "pw\n\n" leaves "pw\n".
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        throw Exception("PasswordFile '" + path + "' is empty");
    }
    return password;
}

void ApplyMailSecurity(const TQuizSettings& settings, const std::string& programDir,
                       TSmtpSendMail& mail) noexcept {
    try {
        // Cleared first, so a fault from an earlier call does not outlast a corrected setting.
        mail.SetSecurityFault("");
        ApplyOrThrow(settings, programDir, mail);
    } catch (const std::exception& error) {
        mail.SetSecurityFault(std::string("zdmail.ini: ") + error.what());
    }
}

} // namespace zd
