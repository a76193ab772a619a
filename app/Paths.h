#pragma once
// Where the gateway finds its settings and keeps its files. Every code path asks here, so that a
// build's layout and the administrator's settings move them all together.
//
// Layouts, chosen when the program is built (CMake ZD_LAYOUT):
//   beside (the default): everything beside the program: zdmail.ini, Log/, Spool/, Temp/ (rate
//     file, resident hand-over), Results/; uploads while a request runs in the program's folder.
//   fhs (the Debian package): /etc/zdmail/zdmail.ini, /var/log/zdmail/, /var/spool/zdmail/,
//     /var/lib/zdmail/ (rate file, uploads, results), /run/zdmail/ (FastCGI socket, hand-over).
// At run time ZDMAIL_CONFIG, from the process's own environment, or --config FILE names another
// settings file; its keys LogDir, SpoolDir and StateDir move those folders, a relative path
// taken from the settings file's folder.

#include <string>
#include <vector>

namespace zd {

struct TQuizSettings;

enum class TPathLayout { Beside, Fhs };

// The layout this program was built with.
TPathLayout BuildPathLayout() noexcept;

// The settings file: the one --config named (SetSettingsFileOption), else ZDMAIL_CONFIG of the
// process's own environment (never a request's variable: a client cannot name our settings),
// else the layout's. A relative name is taken from the current folder when the program starts.
std::string SettingsFilePath();

// Where the settings file's relative paths start: the settings file's folder.
std::string SettingsDirectory();

// --config FILE: wins over ZDMAIL_CONFIG for this run. Made absolute at once.
void SetSettingsFileOption(const std::string& path);

// The folders for `settings` (read from SettingsFilePath()); `baseDir` is where relative paths
// start (SettingsDirectory() in the gateway; a test's own folder in the tests).
struct TGatewayPaths {
    std::string SettingsFile;
    std::string LogDir;     // the engine log's folder: LogDir, else the layout's
    std::string LogFile;    // the engine log in it, "<program>.Log"
    std::string SpoolDir;   // SpoolDir, else the layout's; "" when SpoolDir=none
    std::string StateDir;   // StateDir, else the layout's: rate file
    std::string UploadDir;  // uploads while a request runs
    std::string ResultsDir; // the results store
    std::string RunDir;     // FastCGI socket, resident server's hand-over
};
TGatewayPaths GatewayPathsFor(const TQuizSettings& settings, const std::string& baseDir);

// The same for the settings file in use, read afresh when it changed.
TGatewayPaths GatewayPaths();

// A folder named in the settings: "" is `fallback`, an absolute path stands, a relative one is
// taken from `baseDir`.
std::string ResolveSettingPath(const std::string& setting, const std::string& baseDir,
                               const std::string& fallback);

// "Settings: ...", "Log: ..." and so on, one line each, for --help.
std::vector<std::string> DescribePaths(const TGatewayPaths& paths);

} // namespace zd
