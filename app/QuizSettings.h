#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include <string>

namespace zd {

struct TQuizSettings {
    std::string SMTP;              // host name or dotted address of the SMTP server
    std::string RemotePort;        // port number or service name
    std::string AllowedRecipients; // see Recipients.h
    std::string Sender;            // optional fixed sender address of the site

    // Resident server: "NormalMode" (default), "ServerMode" or "ServerThreadMode".
    std::string CGIMode;
};

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text.
// Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// zdmail.ini in the directory of the program's module file.
std::string QuizSettingsPath();

} // namespace zd
