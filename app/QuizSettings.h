#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include <string>

namespace zd {

struct TQuizSettings {
    std::string SMTP;              // host name or dotted address of the SMTP server
    std::string RemotePort;        // port number or service name
    std::string AllowedRecipients; // see Recipients.h
    std::string Sender;            // optional fixed sender address of the site
    // TLS and login at the mail server (see MailSecurity.h)
    std::string TLS;          // off (or empty), starttls, smtps
    std::string CAFile;       // PEM file of trusted certificates; empty: the system's store
    std::string User;         // user name for AUTH; empty: no AUTH
    std::string Password;     // the password itself, or
    std::string PasswordFile; // a file holding only the password, readable by its owner alone
};

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text.
// Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// zdmail.ini in the directory of the program's module file.
std::string QuizSettingsPath();

} // namespace zd
