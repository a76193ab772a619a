/*
 * Reads the [ServerSettings] section of the gateway's INI file into TQuizSettings and records
 * every value it rejects as a log line. Numbers, counts, the charset and the digest keep their
 * defaults when a value is bad. Names that match no known section or key are reported with a close
 * match when one exists, found by edit distance or by suffix. CachedQuizSettings reuses the last
 * result while the file's identity is the same. IsNewSettingsState keeps a note file of the
 * identity it saw last, shared between processes, so that a change is reported once.
 */
#include "app/QuizSettings.h"

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

namespace zd {

namespace {

constexpr const char* Section = "ServerSettings";

// Any text that does not parse gives -1, so "abc" and "-3" are both rejected the same way and the
// default stays.
void ReadCount(const TIniFile& ini, const char* key, std::int32_t& value,
               std::vector<std::string>& problems) {
    const std::string text = Trim(ini.ReadString(Section, key, ""));
    if (text.empty()) {
        return;
    }
    const std::int32_t number = StrToIntDef(text, -1);
    if (number < 0) {
        problems.push_back("QuizSettings: " + std::string(key) + " '" + text +
                           "' is not a count; " + std::to_string(value) + " is used");
        return;
    }
    value = number;
}

// The charset goes into header lines of the page and the mail and into RFC 2047 words, where
// only a token may stand (RFC 2978 names; no blank, quote, '?' or '*').
bool IsCharsetName(std::string_view name) {
    // The 40-byte cap and the short character set keep the name a single token.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    });
}

void ReadCharset(const TIniFile& ini, std::string& charset, std::vector<std::string>& problems) {
    const std::string text = Trim(ini.ReadString(Section, "Charset", ""));
    if (text.empty()) {
        return;
    }
    if (!IsCharsetName(text)) {
        problems.push_back("QuizSettings: Charset '" + text + "' is not a charset name; " +
                           charset + " is used");
        return;
    }
    charset = text;
}

// A number of at least `least`; anything else keeps the default and is named in `problems`.
void ReadNumber(const TIniFile& ini, const char* key, std::int32_t least, const char* unit,
                std::int32_t& value, std::vector<std::string>& problems) {
    const std::string text = Trim(ini.ReadString(Section, key, ""));
    if (text.empty()) {
        return;
    }
    // A text that does not parse gives least - 1, which is always rejected: for MailTimeout (least
    // 1), "abc" gives 0 and the default stays. "0" passes for SpoolMaxAge, whose least is 0.
    const std::int32_t number = StrToIntDef(text, least - 1);
    if (number < least) {
        problems.push_back("QuizSettings: " + std::string(key) + " '" + text + "' is not a " +
                           unit + "; " + std::to_string(value) + " is used");
        return;
    }
    value = number;
}

// Digest: off or daily; DigestHour: an hour of the day. Anything else keeps the default, named.
void ReadDigest(const TIniFile& ini, TQuizSettings& settings) {
    // An unknown Digest value is only logged; the field keeps the value it already had.
    const std::string digest = Trim(ini.ReadString(Section, "Digest", ""));
    if (SameText(digest, "daily")) {
        settings.Digest = "daily";
    } else if (!digest.empty() && !SameText(digest, "off")) {
        settings.Problems.push_back("QuizSettings: Digest '" + digest +
                                    "' is neither off nor daily; off is used");
    }
    // The hour is saved before the read, because ReadNumber checks only the lower bound; 24 passes
    // it and is put back to the saved value here.
    const std::int32_t hour = settings.DigestHour;
    ReadNumber(ini, "DigestHour", 0, "number of hours", settings.DigestHour, settings.Problems);
    if (settings.DigestHour > 23) {
        settings.Problems.push_back(
            "QuizSettings: DigestHour '" + std::to_string(settings.DigestHour) +
            "' is not an hour of the day; " + std::to_string(hour) + " is used");
        settings.DigestHour = hour;
    }
}

// The INI reader takes a missing file for an empty one; the log must tell the two apart.
std::string ReadErrorOf(const std::string& path) {
    // The handle is only opened, to learn whether opening throws, and is never kept.
    try {
        FileHandle::Open(path, FileAccess::Read);
        // A directory opens like a file and reads as an empty one.
        if (DirectoryExists(path)) {
            return "Cannot open file " + path + ". Is a directory";
        }
        return {};
    } catch (const Exception& error) {
        return error.Message();
    }
}
// The Known* helpers compare case-blind, as the INI reader's names are matched that way.
bool IsKnownSection(std::string_view section) {
    const auto& keys = KnownSettingKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const TSettingKey& known) { return SameText(known.Section, section); });
}

bool IsKnownKey(std::string_view section, std::string_view key) {
    const auto& keys = KnownSettingKeys();
    return std::any_of(keys.begin(), keys.end(), [&](const TSettingKey& known) {
        return SameText(known.Section, section) && SameText(known.Key, key);
    });
}

std::vector<std::string_view> KnownSections() {
    std::vector<std::string_view> sections;
    for (const TSettingKey& known : KnownSettingKeys()) {
        // The keys table may list a section many times; each section is kept once, in order of
        // first appearance.
        if (std::find(sections.begin(), sections.end(), known.Section) == sections.end()) {
            sections.push_back(known.Section);
        }
    }
    return sections;
}

std::vector<std::string_view> KnownKeysOf(std::string_view section) {
    std::vector<std::string_view> keys;
    for (const TSettingKey& known : KnownSettingKeys()) {
        if (SameText(known.Section, section)) {
            keys.push_back(known.Key);
        }
    }
    return keys;
}

// Edits (insert, delete, replace) that turn one name into the other, letter case aside.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    // Uses one row of the distance table. `diagonal` keeps the previous row's value at j - 1
    // before it is overwritten. "Sendr" against "Sender" gives 1.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = LoCase(a[i - 1]) == LoCase(b[j - 1]);
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string DidYouMean(std::string_view nearest, bool section) {
    if (nearest.empty()) {
        return {};
    }
    return section ? "; did you mean [" + std::string(nearest) + "]?"
                   : "; did you mean " + std::string(nearest) + "?";
}

} // namespace

// The table's order decides ties in NearestName and the order of KnownSections.
const std::vector<TSettingKey>& KnownSettingKeys() {
    static const std::vector<TSettingKey> keys = {
        {Section, "SMTP"},
        {Section, "RemotePort"},
        {Section, "AllowedRecipients"},
        {Section, "Sender"},
        {Section, "TLS"},
        {Section, "CAFile"},
        {Section, "User"},
        {Section, "Password"},
        {Section, "PasswordFile"},
        {Section, "MailTimeout"},
        {Section, "SpoolDir"},
        {Section, "SpoolMaxAge"},
        {Section, "MaxRecipients"},
        {Section, "TrapField"},
        {Section, "RateLimit"},
        {Section, "Charset"},
        {Section, "ThanksPage"},
        {Section, "CGIMode"},
        {Section, "FastCgiWorkers"}, // read by the FastCGI program when it starts
        {Section, "RefusedPage"},
        {Section, "TooManyPage"},
        {Section, "TooLargePage"},
        {Section, "NotSentPage"},
        {Section, "MaxFormBytes"},
        {Section, "LogDir"},
        {Section, "StateDir"},
        {Section, "BounceTo"},
        {Section, "Subject"},
        {Section, "ResultsDatabase"},
        {Section, "ResultsPasswordFile"},
        {Section, "ResultsKeepDays"},
        {Section, "Digest"},
        {Section, "DigestHour"},
        {Section, "AdminAddress"},
    };
    return keys;
}

// On equal distance, the first candidate in `known` wins. "SMPT" is 2 from "SMTP" with a slack of
// 2, so SMTP is offered.
std::string NearestName(std::string_view name, const std::vector<std::string_view>& known) {
    std::string_view best;
    std::size_t bestDistance = 0;
    for (const std::string_view candidate : known) {
        const std::size_t distance = EditDistance(name, candidate);
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // A slip of the keyboard: a letter or two, or a third of a long name. A name that is all of
    // a longer one's end ("Port" for RemotePort) is a guess at it too.
    const std::size_t slack = std::max<std::size_t>(2, best.size() / 3);
    if (!best.empty() && bestDistance <= slack) {
        return std::string(best);
    }
    // Only a name of 4 or more characters is tried as the whole end of a longer key, so "Port"
    // finds RemotePort.
    for (const std::string_view candidate : known) {
        if (name.size() >= 4 && candidate.size() > name.size() &&
            SameText(candidate.substr(candidate.size() - name.size()), name)) {
            return std::string(candidate);
        }
    }
    return {};
}

std::vector<std::string> UnknownSettingNames(const TIniFile& ini) {
    std::vector<std::string> findings;
    const std::vector<std::string_view> sections = KnownSections();
    // The prefixes "[", "=" and "section=" keep sections, keys before any section and keys within
    // one section apart in this one set.
    std::set<std::string> named; // folded, so that a name repeated is reported once
    for (const std::string& section : ini.Sections()) {
        if (!IsKnownSection(section) && named.insert("[" + LowerCase(section)).second) {
            findings.push_back("[" + section + "]: unknown section, its keys are not read" +
                               DidYouMean(NearestName(section, sections), true));
        }
    }
    for (const TIniFile::TKeyLine& line : ini.KeyLines()) {
        if (line.Section.empty()) {
            if (named.insert("=" + LowerCase(line.Key)).second) {
                findings.push_back(line.Key + ": stands before any [section] and is not read; " +
                                   "keys go below [" + std::string(Section) + "]");
            }
        } else if (IsKnownSection(line.Section) && !IsKnownKey(line.Section, line.Key) &&
                   named.insert(LowerCase(line.Section) + "=" + LowerCase(line.Key)).second) {
            findings.push_back(line.Key + ": unknown key" +
                               DidYouMean(NearestName(line.Key, KnownKeysOf(line.Section)), false));
        }
    }
    return findings;
}

// The identity line holds device, inode, size and both timestamps, so editing or replacing the
// file changes it. The in-process copy is checked first; the note lets other processes skip a
// change already reported.
bool IsNewSettingsState(const std::string& iniPath, const std::string& notePath) {
    TFileIdentity identity;
    FileIdentityOf(iniPath, identity);
    const std::string state = std::to_string(identity.Device) + " " +
                              std::to_string(identity.Inode) + " " + std::to_string(identity.Size) +
                              " " + std::to_string(identity.ModifiedNs) + " " +
                              std::to_string(identity.ChangedNs) + "\n";
    // A long-running process need not open the note for every request.
    static std::mutex lock;
    static std::string seen;
    const std::lock_guard<std::mutex> hold(lock);
    if (seen == state) {
        return false;
    }
    // `seen` is set before the note is read. If the note cannot be opened, this process reports
    // the change, and only this time.
    seen = state;
    try {
        FileHandle note = FileHandle::OpenLocked(notePath, 0600, 2000);
        if (note.ReadAll() == state) {
            return false;
        }
        // The note is truncated and rewound before writing, so a shorter line leaves no tail of
        // the old one.
        note.Truncate(0);
        note.Seek(0, SEEK_SET);
        note.WriteAll(state);
    } catch (const Exception&) {
        // No note to share: this process says it, once.
    }
    return true;
}

TQuizSettings ReadQuizSettings(const std::string& path) {
    const TIniFile ini(path);
    TQuizSettings settings;
    // SMTP, RemotePort and the other raw reads are stored as the file has them, untrimmed;
    // ChooseQuizSender trims Sender, User and BounceTo itself.
    settings.SMTP = ini.ReadString(Section, "SMTP", "");
    settings.RemotePort = ini.ReadString(Section, "RemotePort", "");
    settings.AllowedRecipients = ini.ReadString(Section, "AllowedRecipients", "");
    settings.Sender = ini.ReadString(Section, "Sender", "");
    settings.BounceTo = ini.ReadString(Section, "BounceTo", "");
    settings.TLS = ini.ReadString(Section, "TLS", "");
    settings.CAFile = ini.ReadString(Section, "CAFile", "");
    settings.User = ini.ReadString(Section, "User", "");
    settings.Password = ini.ReadString(Section, "Password", "");
    settings.PasswordFile = ini.ReadString(Section, "PasswordFile", "");
    ReadNumber(ini, "MailTimeout", 1, "number of seconds", settings.MailTimeout, settings.Problems);
    settings.SpoolDir = ini.ReadString(Section, "SpoolDir", "");
    ReadNumber(ini, "SpoolMaxAge", 0, "number of days", settings.SpoolMaxAge, settings.Problems);
    settings.LogDir = ini.ReadString(Section, "LogDir", "");
    settings.StateDir = ini.ReadString(Section, "StateDir", "");
    // The INI reader reads a missing file as an empty one, so the open error is looked up
    // separately here.
    settings.ReadError = ReadErrorOf(path);

    ReadCount(ini, "MaxRecipients", settings.Limits.MaxRecipients, settings.Problems);
    settings.Limits.TrapField = Trim(ini.ReadString(Section, "TrapField", ""));
    ReadCount(ini, "RateLimit", settings.Limits.RateLimit, settings.Problems);

    ReadCharset(ini, settings.Charset, settings.Problems);
    settings.ThanksPage = Trim(ini.ReadString(Section, "ThanksPage", ""));
    settings.Subject = Trim(ini.ReadString(Section, "Subject", ""));
    settings.RefusedPage = Trim(ini.ReadString(Section, "RefusedPage", ""));
    settings.TooManyPage = Trim(ini.ReadString(Section, "TooManyPage", ""));
    settings.TooLargePage = Trim(ini.ReadString(Section, "TooLargePage", ""));
    settings.NotSentPage = Trim(ini.ReadString(Section, "NotSentPage", ""));
    ReadNumber(ini, "MaxFormBytes", 1, "number of bytes", settings.MaxFormBytes, settings.Problems);

    settings.ResultsDatabase = Trim(ini.ReadString(Section, "ResultsDatabase", ""));
    settings.ResultsPasswordFile = Trim(ini.ReadString(Section, "ResultsPasswordFile", ""));
    ReadNumber(ini, "ResultsKeepDays", 0, "number of days", settings.ResultsKeepDays,
               settings.Problems);
    ReadDigest(ini, settings);
    settings.AdminAddress = Trim(ini.ReadString(Section, "AdminAddress", ""));

    settings.CGIMode = ini.ReadString(Section, "CGIMode", "");
    settings.UnknownNames = UnknownSettingNames(ini);
    return settings;
}

// The file is read outside the lock, so one slow read does not hold up other threads. Only a file
// whose identity was read is cached; otherwise the cache is cleared, so a file that comes back is
// read afresh. Each caller gets its own copy.
TQuizSettings CachedQuizSettings(const std::string& path) {
    static std::mutex lock;
    static std::string cachedPath;
    static TFileIdentity cachedIdentity;
    static std::optional<TQuizSettings> cached;
    TFileIdentity identity;
    const bool known = FileIdentityOf(path, identity);
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (known && cached && cachedPath == path && cachedIdentity == identity) {
            return *cached;
        }
    }
    TQuizSettings settings = ReadQuizSettings(path);
    const std::lock_guard<std::mutex> hold(lock);
    if (known) {
        cachedPath = path;
        cachedIdentity = identity;
        cached = settings;
    } else {
        cached.reset();
    }
    return settings;
}

} // namespace zd
