#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include "app/Limits.h"

#include <string>
#include <vector>

namespace zd {

struct TQuizSettings {
    std::string SMTP;              // host name or dotted address of the SMTP server
    std::string RemotePort;        // port number or service name
    std::string AllowedRecipients; // see Recipients.h
    std::string Sender;            // optional fixed sender address of the site

    // Abuse limits: MaxRecipients, TrapField, RateLimit.
    TLimitSettings Limits;

    // The page and the mail.
    std::string Charset = "iso-8859-1"; // of the mail's body and subject, named on the page
    std::string ThanksPage;             // HTML template of the page; empty: the built-in lines

    // Values that were not usable and what is used instead, for the engine log.
    std::vector<std::string> Problems;
};

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text, or
// the default the field shows. A number or charset that is not usable keeps its default and is
// named in Problems. Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// zdmail.ini in the directory of the program's module file.
std::string QuizSettingsPath();

} // namespace zd
