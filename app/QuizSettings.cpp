#include "app/QuizSettings.h"

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace zd {

namespace {

constexpr const char* Section = "ServerSettings";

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
    const std::string digest = Trim(ini.ReadString(Section, "Digest", ""));
    if (SameText(digest, "daily")) {
        settings.Digest = "daily";
    } else if (!digest.empty() && !SameText(digest, "off")) {
        settings.Problems.push_back("QuizSettings: Digest '" + digest +
                                    "' is neither off nor daily; off is used");
    }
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
} // namespace

TQuizSettings ReadQuizSettings(const std::string& path) {
    const TIniFile ini(path);
    TQuizSettings settings;
    settings.SMTP = ini.ReadString(Section, "SMTP", "");
    settings.RemotePort = ini.ReadString(Section, "RemotePort", "");
    settings.AllowedRecipients = ini.ReadString(Section, "AllowedRecipients", "");
    settings.Sender = ini.ReadString(Section, "Sender", "");
    settings.TLS = ini.ReadString(Section, "TLS", "");
    settings.CAFile = ini.ReadString(Section, "CAFile", "");
    settings.User = ini.ReadString(Section, "User", "");
    settings.Password = ini.ReadString(Section, "Password", "");
    settings.PasswordFile = ini.ReadString(Section, "PasswordFile", "");
    ReadNumber(ini, "MailTimeout", 1, "number of seconds", settings.MailTimeout, settings.Problems);
    settings.SpoolDir = ini.ReadString(Section, "SpoolDir", "");
    ReadNumber(ini, "SpoolMaxAge", 0, "number of days", settings.SpoolMaxAge, settings.Problems);
    settings.ReadError = ReadErrorOf(path);

    ReadCount(ini, "MaxRecipients", settings.Limits.MaxRecipients, settings.Problems);
    settings.Limits.TrapField = Trim(ini.ReadString(Section, "TrapField", ""));
    ReadCount(ini, "RateLimit", settings.Limits.RateLimit, settings.Problems);

    ReadCharset(ini, settings.Charset, settings.Problems);
    settings.ThanksPage = Trim(ini.ReadString(Section, "ThanksPage", ""));

    settings.ResultsDatabase = Trim(ini.ReadString(Section, "ResultsDatabase", ""));
    settings.ResultsPasswordFile = Trim(ini.ReadString(Section, "ResultsPasswordFile", ""));
    ReadNumber(ini, "ResultsKeepDays", 0, "number of days", settings.ResultsKeepDays,
               settings.Problems);
    ReadDigest(ini, settings);
    settings.AdminAddress = Trim(ini.ReadString(Section, "AdminAddress", ""));

    settings.CGIMode = ini.ReadString(Section, "CGIMode", "");
    return settings;
}

std::string QuizSettingsPath() {
    return ExtractFilePath(ModuleFileName()) + "zdmail.ini";
}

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
