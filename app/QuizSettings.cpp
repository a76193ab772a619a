#include "app/QuizSettings.h"

#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

namespace zd {

namespace {
constexpr const char* Section = "ServerSettings";
}

TQuizSettings ReadQuizSettings(const std::string& path) {
    const TIniFile ini(path);
    TQuizSettings settings;
    settings.SMTP = ini.ReadString(Section, "SMTP", "");
    settings.RemotePort = ini.ReadString(Section, "RemotePort", "");
    settings.AllowedRecipients = ini.ReadString(Section, "AllowedRecipients", "");
    settings.Sender = ini.ReadString(Section, "Sender", "");

    settings.CGIMode = ini.ReadString(Section, "CGIMode", "");
    return settings;
}

std::string QuizSettingsPath() {
    return ExtractFilePath(ModuleFileName()) + "zdmail.ini";
}

} // namespace zd
