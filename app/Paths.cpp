#include "app/Paths.h"

#include "app/QuizSettings.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <cstdlib>
#include <unistd.h>

namespace zd {

namespace {

constexpr const char* SettingsFileName = "zdmail.ini";
constexpr const char* ConfigVariable = "ZDMAIL_CONFIG";

// Set once by the command line, before any thread starts.
std::string& ConfigOption() {
    static std::string path;
    return path;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

std::string Absolute(const std::string& path) {
    if (path.empty() || IsAbsolutePath(path)) {
        return path;
    }
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return path;
    }
    return JoinPath(buffer, path);
}

// The layout's folder for one kind of file, as the settings would name it.
struct TLayoutDefaults {
    const char* Log;
    const char* Spool;
    const char* State;
    const char* Results;
    const char* Run;
};

constexpr TLayoutDefaults BesideDefaults{"Log", "Spool", "Temp", "Results", "Temp"};
constexpr TLayoutDefaults FhsDefaults{"/var/log/zdmail", "/var/spool/zdmail", "/var/lib/zdmail",
                                      "/var/lib/zdmail", "/run/zdmail"};

const TLayoutDefaults& LayoutDefaults() {
    return BuildPathLayout() == TPathLayout::Fhs ? FhsDefaults : BesideDefaults;
}

} // namespace

TPathLayout BuildPathLayout() noexcept {
#if defined(ZD_LAYOUT_FHS) && ZD_LAYOUT_FHS
    return TPathLayout::Fhs;
#else
    return TPathLayout::Beside;
#endif
}

std::string SettingsFilePath() {
    if (!ConfigOption().empty()) {
        return ConfigOption();
    }
    // std::getenv and not the engine's lookup: under the resident server or FastCGI that one
    // answers from the request being served, and it matches names case-blind.
    if (const char* named = std::getenv(ConfigVariable); named && *named) {
        return Absolute(named);
    }
    if (BuildPathLayout() == TPathLayout::Fhs) {
        return std::string("/etc/zdmail/") + SettingsFileName;
    }
    return ExtractFilePath(ModuleFileName()) + SettingsFileName;
}

std::string SettingsDirectory() {
    return ExtractFileDir(SettingsFilePath());
}

void SetSettingsFileOption(const std::string& path) {
    ConfigOption() = Absolute(path);
}

std::string ResolveSettingPath(const std::string& setting, const std::string& baseDir,
                               const std::string& fallback) {
    const std::string value = Trim(setting);
    if (value.empty()) {
        return fallback;
    }
    return IsAbsolutePath(value) ? value : JoinPath(baseDir, value);
}

TGatewayPaths GatewayPathsFor(const TQuizSettings& settings, const std::string& baseDir) {
    const TLayoutDefaults& layout = LayoutDefaults();
    const auto fromLayout = [&](const char* dir) { return ResolveSettingPath(dir, baseDir, {}); };
    TGatewayPaths paths;
    paths.SettingsFile = SettingsFilePath();
    paths.LogDir = ResolveSettingPath(settings.LogDir, baseDir, fromLayout(layout.Log));
    // The engine names its log by the program's name up to its first dot.
    const std::string program = ExtractFileName(ModuleFileName());
    paths.LogFile = JoinPath(paths.LogDir, program.substr(0, program.find('.')) + ".Log");
    paths.SpoolDir = SameText(Trim(settings.SpoolDir), "none")
                         ? std::string()
                         : ResolveSettingPath(settings.SpoolDir, baseDir, fromLayout(layout.Spool));
    paths.StateDir = ResolveSettingPath(settings.StateDir, baseDir, fromLayout(layout.State));
    // Beside the program, uploads have always gone into its own folder; a named state folder, or
    // the packaged layout, takes them.
    paths.UploadDir = Trim(settings.StateDir).empty() && BuildPathLayout() == TPathLayout::Beside
                          ? baseDir
                          : paths.StateDir;
    paths.ResultsDir = fromLayout(layout.Results);
    paths.RunDir = fromLayout(layout.Run);
    return paths;
}

TGatewayPaths GatewayPaths() {
    return GatewayPathsFor(CachedQuizSettings(SettingsFilePath()), SettingsDirectory());
}

std::vector<std::string> DescribePaths(const TGatewayPaths& paths) {
    return {
        "Settings: " + paths.SettingsFile,
        "Log:      " + paths.LogFile,
        "Spool:    " +
            (paths.SpoolDir.empty() ? std::string("off (SpoolDir=none)") : paths.SpoolDir),
        "State:    " + paths.StateDir,
        "Uploads:  " + paths.UploadDir,
        "Results:  " + paths.ResultsDir,
        "Run:      " + paths.RunDir,
    };
}

} // namespace zd
