#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include <cstdint>
#include <string>

namespace zd {

inline constexpr std::int32_t DefaultMailTimeout = 20; // seconds
inline constexpr std::int32_t DefaultSpoolMaxAge = 5;  // days

struct TQuizSettings {
    std::string SMTP;              // host name or dotted address of the SMTP server
    std::string RemotePort;        // port number or service name
    std::string AllowedRecipients; // see Recipients.h
    std::string Sender;            // optional fixed sender address of the site

    // Delivery and spool
    std::int32_t MailTimeout = DefaultMailTimeout; // seconds for one delivery attempt
    std::string SpoolDir;                          // "" = "Spool"; "none" switches it off
    std::int32_t SpoolMaxAge = DefaultSpoolMaxAge; // days a mail may wait before it is given up

    // Why the file could not be read ("Cannot open file <path>. <reason>"); "" when it was read.
    std::string ReadError;

    // Resident server: "NormalMode" (default), "ServerMode" or "ServerThreadMode".
    std::string CGIMode;
};

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text, or its
// default; a number that is not one (or out of range) takes its default too. Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// zdmail.ini in the directory of the program's module file.
std::string QuizSettingsPath();

} // namespace zd
