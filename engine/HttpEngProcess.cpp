// Process-wide routines of the engine core: the engine log, the environment, file names, and the
// end of the process.

#include "engine/HttpEng.h"
#include "engine/LogLine.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/Users.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zd {

namespace {

// No variable a web server sets has a name near this long. A longer name is treated as absent
// rather than looked up, so that a name made from request text cannot make every look-up scan the
// environment case-blind with a key of any size, and every engine answers such a name alike.
// Values have no such limit: a long GET query string must reach the form whole, neither cut nor
// lost.
constexpr std::size_t MaxEnvNameLength = 259;

// "/./" and "//" appear where an empty or "." directory was joined; fold them to "/" in one pass,
// as repeated replacing would until none is left.
std::string FoldSeparators(std::string_view path) {
    std::string folded;
    folded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool afterSeparator = !folded.empty() && folded.back() == '/';
        const bool dotDirectory =
            path[i] == '.' && afterSeparator && i + 1 < path.size() && path[i + 1] == '/';
        if ((path[i] == '/' && afterSeparator) || dotDirectory) {
            continue;
        }
        folded += path[i];
    }
    return folded;
}

// FindFileEntry also finds plain files; a file where the log directory should be must not keep
// the log from falling back to the program's directory.
bool IsExistingDirectory(const std::string& path) {
    std::string entry;
    return FindFileEntry(path, faDirectory, entry) == 0 && DirectoryExists(path);
}

std::atomic<TLogDirectorySource> LogDirectorySource{nullptr};

std::string LogDirectory(const std::string& programDir) {
    std::string dir = GetEnvVar("CGI_LOG_DIR");
    if (dir.empty()) {
        const TLogDirectorySource source = LogDirectorySource.load();
        dir = source ? source() : programDir + "/Log";
    }
    if (!IsExistingDirectory(dir) && !CreateDir(dir)) {
        dir = programDir;
    }
    return dir;
}

// Appending writes each line whole at the end even when requests log at once. The log is opened
// only in a real directory and never through a link: whoever planted a link there would choose
// the file that our lines, with text from the request in them, are appended to.
void AppendLine(const std::string& fileName, std::string_view line) {
    if (!IsRealDirectory(ExtractFileDir(fileName))) {
        throw EFOpenError("Cannot open file " + fileName + ". Not in a real directory");
    }
    FileHandle::OpenForAppend(fileName, 0644).WriteAll(line);
}

// Where a log line goes when the log cannot be written: standard error, which a web server keeps
// in its own error log, each line marked with the program's name, and once per process a line
// saying why, so that whoever reads the web server's log knows where the lines went and what to
// mend.
void WriteLogToStandardError(std::string_view message, std::string_view why) noexcept {
    static std::atomic<bool> told{false};
    try {
        const std::string program = ExtractFileName(GetModulePath()) + ": ";
        if (!told.exchange(true)) {
            WriteStandardError(program + "the log cannot be written (" + std::string(why) +
                               "), so its lines go to standard error: the log's folder must be "
                               "writable by " +
                               EffectiveUserName() + "\n");
        }
        WriteStandardError(program + std::string(message) + "\n");
    } catch (...) {
        WriteStandardError(message);
        WriteStandardError("\n");
    }
}

} // namespace

void SetLogDirectorySource(TLogDirectorySource source) noexcept {
    LogDirectorySource.store(source);
}

void WriteLogLine(std::string_view message) noexcept {
    std::string line;
    try {
        line = LogLineText(Now(), ThreadRequestState().RequestNo, message);
        const std::string modulePath = GetModulePath();
        const std::string programDir = ExtractFileDir(modulePath);
        const std::string fileName = BuildFileName(modulePath, LogDirectory(programDir), false,
                                                   ExtractFileName(modulePath), false, "Log");
        AppendLine(fileName, line);
    } catch (const std::exception& error) {
        // The log must never turn a request's trouble into more trouble, nor lose the line.
        WriteLogToStandardError(message, error.what());
    } catch (...) {
        WriteLogToStandardError(message, "unknown error");
    }
}

std::string GetEnvVar(std::string_view name) {
    if (name.size() > MaxEnvNameLength) {
        return {};
    }
    std::optional<std::string> value = GetEnvironmentVariable(name);
    if (!value) {
        return {};
    }
    // A server whose software name holds "ZB" sets SERVER_SOFTWARE but starts its programs as
    // Windows CGI programs, with the data file on the command line. Hidden, its name leaves the
    // choice of engine to the command line, so that its requests are not read as standard CGI
    // from an environment that does not carry them.
    if (name == "SERVER_SOFTWARE" && value->find("ZB") != std::string::npos) {
        return {};
    }
    return *value;
}

bool IsWindowsCgiVersion() {
    return ContainsText(GetEnvVar("CGI_VERSION"), "WIN");
}

bool IsQueryStringArgument(std::string_view argument) {
    const std::string query = GetEnvVar("QUERY_STRING");
    if (query.empty()) {
        return false;
    }
    if (UrlDecode(query) == argument) {
        return true;
    }
    std::string_view rest = query;
    for (;;) {
        const std::size_t plus = rest.find('+');
        if (UrlDecode(rest.substr(0, plus)) == argument) {
            return true;
        }
        if (plus == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(plus + 1);
    }
}

std::string GetModulePath() {
    return ModuleFileName();
}

std::string BuildFileName(std::string_view basePath, std::string_view dir, bool keepBaseStem,
                          std::string_view fileName, bool keepBaseExt, std::string_view newExt) {
    if (IsAbsolutePath(fileName)) {
        return std::string(fileName);
    }
    std::string path = IsAbsolutePath(dir)
                           ? std::string(dir) + "/"
                           : ExtractFilePath(basePath) + "/" + std::string(dir) + "/";
    std::string stem;
    std::string ext;
    if (keepBaseStem || keepBaseExt) {
        const std::string baseName = ExtractFileName(basePath);
        const std::size_t dot = baseName.find('.');
        if (dot != std::string::npos) {
            if (keepBaseStem) {
                stem = baseName.substr(0, dot);
            }
            if (keepBaseExt) {
                ext = baseName.substr(dot + 1);
            }
        }
    }
    const std::size_t nameStart = fileName.size() - ExtractFileName(fileName).size();
    const std::size_t dot = fileName.find('.', nameStart);
    if (dot == std::string_view::npos) {
        stem.append(fileName);
    } else {
        if (newExt.empty()) {
            ext.append(fileName.substr(dot + 1));
        }
        stem.append(fileName.substr(0, dot));
    }
    ext.append(newExt);
    path.append(stem).append(".").append(ext);
    return FoldSeparators(path);
}

void EndProcess() {
    if (IsLibrary()) {
        return;
    }
    throw TProcessEnd{0};
}

int RunToProcessEnd(const std::function<int()>& body) {
    try {
        return body();
    } catch (const TProcessEnd& end) {
        Application().FreeForms();
        std::fflush(nullptr);
        return end.ExitCode;
    }
}

} // namespace zd
