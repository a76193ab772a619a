#include "app/QuizSettings.h"

#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {
constexpr const char* Section = "ServerSettings";

std::int32_t ReadNumber(const TIniFile& ini, const char* key, std::int32_t fallback,
                        std::int32_t least) {
    const std::int32_t value = StrToIntDef(ini.ReadString(Section, key, ""), fallback);
    return value < least ? fallback : value;
}

// The INI reader takes a missing file for an empty one; the log must tell the two apart.
std::string ReadErrorOf(const std::string& path) {
    try {
        FileHandle::Open(path, FileAccess::Read);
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
    settings.MailTimeout = ReadNumber(ini, "MailTimeout", DefaultMailTimeout, 1);
    settings.SpoolDir = ini.ReadString(Section, "SpoolDir", "");
    settings.SpoolMaxAge = ReadNumber(ini, "SpoolMaxAge", DefaultSpoolMaxAge, 0);
    settings.ReadError = ReadErrorOf(path);

    settings.CGIMode = ini.ReadString(Section, "CGIMode", "");
    return settings;
}

std::string QuizSettingsPath() {
    return ExtractFilePath(ModuleFileName()) + "zdmail.ini";
}

} // namespace zd
