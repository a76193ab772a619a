#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include "app/Limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zd {

inline constexpr std::int32_t DefaultMailTimeout = 20; // seconds
inline constexpr std::int32_t DefaultSpoolMaxAge = 5;  // days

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

    // Delivery and spool
    std::int32_t MailTimeout = DefaultMailTimeout; // seconds for one delivery attempt
    std::string SpoolDir;                          // "" = "Spool"; "none" switches it off
    std::int32_t SpoolMaxAge = DefaultSpoolMaxAge; // days a mail may wait before it is given up

    // Abuse limits: MaxRecipients, TrapField, RateLimit.
    TLimitSettings Limits;

    // The page and the mail.
    std::string Charset = "iso-8859-1"; // of the mail's body and subject, named on the page
    std::string ThanksPage;             // HTML template of the page; empty: the built-in lines

    // Why the file could not be read ("Cannot open file <path>. <reason>"); "" when it was read.
    std::string ReadError;
    // Values that were not usable and what is used instead, for the engine log.
    std::vector<std::string> Problems;

    // The results store (see app/ResultsKeep.h).
    std::string ResultsDatabase;       // "": SQLite in Results/; a PostgreSQL URI or key=value
                                       // string; "none": nothing is kept
    std::string ResultsPasswordFile;   // PostgreSQL: a file holding only the password (0600)
    std::int32_t ResultsKeepDays = 30; // days a submission is kept; 0: nothing is kept
    std::string Digest;                // "daily", or "off" (also when empty)
    std::int32_t DigestHour = 17;      // local hour (0-23) from which the day's digest is due
    std::string AdminAddress;          // gets the refused and failed ones; "": no such mail

    // Resident server: "NormalMode" (default), "ServerMode" or "ServerThreadMode".
    std::string CGIMode;
};

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text, or its
// default; a number that is not one (or out of range) takes its default too. A limit or charset
// that is not usable is also named in Problems. Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// ReadQuizSettings(path), read again only when the file has changed (its inode, size or times):
// a persistent process (FastCGI, a module) need not read it for every request, and a change
// still needs no restart. A file that cannot be looked at is read every time, so that its
// ReadError is current. Safe from any thread.
TQuizSettings CachedQuizSettings(const std::string& path);

// zdmail.ini in the directory of the program's module file.
std::string QuizSettingsPath();

} // namespace zd
