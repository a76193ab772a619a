#pragma once
// The gateway's settings file, zdmail.ini, section ServerSettings.

#include "app/Limits.h"
#include "platform/IniFile.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

inline constexpr std::int32_t DefaultMailTimeout = 20; // seconds
inline constexpr std::int32_t DefaultSpoolMaxAge = 5;  // days
inline constexpr std::int32_t DefaultMaxFormBytes = 60000;

struct TQuizSettings {
    std::string SMTP;              // host name or dotted address of the SMTP server
    std::string RemotePort;        // port number or service name
    std::string AllowedRecipients; // see Recipients.h
    std::string Sender;            // From's address; "student": the student's (see QuizMail.h)
    std::string BounceTo;          // the envelope sender; empty: From's address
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

    // Folders (see Paths.h); "" is the build layout's.
    std::string LogDir;   // the engine log
    std::string StateDir; // rate file, uploads while a request runs

    // Abuse limits: MaxRecipients, TrapField, RateLimit.
    TLimitSettings Limits;

    // The page and the mail.
    std::string Charset = "iso-8859-1"; // of the mail's body and subject, named on the page
    std::string ThanksPage;             // HTML template of the page; empty: the built-in lines
    // HTML templates of the other outcomes' pages (see ThanksPage.h); empty: the built-in page.
    std::string RefusedPage;  // the recipient may not be mailed, the answers are kept
    std::string TooManyPage;  // over the RateLimit
    std::string TooLargePage; // the body is over MaxFormBytes
    std::string NotSentPage;  // neither sent nor kept
    // The largest request body read as a form, in bytes; a larger one is answered 413. Read when
    // the program starts (it bounds the engine before any request).
    std::int32_t MaxFormBytes = DefaultMaxFormBytes;
    // Template of the mail's subject (%QUIZ%, %STUDENT%, %SCORE%); empty: the quiz name.
    std::string Subject;

    // Why the file could not be read ("Cannot open file <path>. <reason>"); "" when it was read.
    std::string ReadError;
    // Values that were not usable and what is used instead, for the engine log.
    std::vector<std::string> Problems;
    // Sections and keys that nothing reads (UnknownSettingNames): logged once per change of the
    // file, not with every request, since they stay until someone edits the file.
    std::vector<std::string> UnknownNames;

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

// One section and key of zdmail.ini that the gateway reads.
struct TSettingKey {
    std::string_view Section;
    std::string_view Key;
};

// Every key any part of the gateway reads, in the order the README lists them. A unit that reads
// a key of its own adds it here: a key missing from this list is reported as unknown by
// zdmail --check and in the log, and a key read nowhere would be reported as known.
const std::vector<TSettingKey>& KnownSettingKeys();

// One line for each section and key of `ini` that nothing reads, with the nearest known name
// when one is close: "AllowedRecipent: unknown key; did you mean AllowedRecipients?",
// "[ServerSetings]: unknown section, its keys are not read; did you mean [ServerSettings]?".
// The keys of an unknown section are covered by the section's line. Sections come first.
std::vector<std::string> UnknownSettingNames(const TIniFile& ini);

// The known name nearest to `name` (letter case aside) among `known`, or "" when none is close
// enough to be a slip of the keyboard.
std::string NearestName(std::string_view name, const std::vector<std::string_view>& known);

// Whether the settings file at `iniPath`, in its state now, is met for the first time: the state
// (FileIdentityOf) is compared with the one noted in the file `notePath`, which is then updated.
// So that many processes (one per CGI request) say a thing about the file once per change of
// it. When the note cannot be read or written, each process says it once.
bool IsNewSettingsState(const std::string& iniPath, const std::string& notePath);

// Reads the settings from the INI file at `path`; each absent key (or file) is empty text, or its
// default; a number that is not one (or out of range) takes its default too. A limit or charset
// that is not usable is also named in Problems. Never throws.
TQuizSettings ReadQuizSettings(const std::string& path);

// ReadQuizSettings(path), read again only when the file has changed (its inode, size or times):
// a persistent process (FastCGI, a module) need not read it for every request, and a change
// still needs no restart. A file that cannot be looked at is read every time, so that its
// ReadError is current. Safe from any thread.
TQuizSettings CachedQuizSettings(const std::string& path);

} // namespace zd
