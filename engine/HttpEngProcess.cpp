// Process-wide routines of the engine core: the engine log, the environment, file names, and the
// end of the process.

#include "engine/HttpEng.h"
#include "platform/Environment.h"
#include "platform/Module.h"

#include <cstdio>
#include <string>

namespace zd {

namespace {

// The name buffer the engines were written against; a longer name is treated as absent. Values
// have no such limit here: a long GET query string must reach the form whole, neither cut nor lost.
constexpr std::size_t MaxEnvNameLength = 259;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// "/./" and "//" appear where an empty or "." directory was joined; fold them until none is left.
std::string FoldSeparators(std::string path) {
    for (;;) {
        const std::string before = path;
        ReplaceAll(path, "/./", "/");
        ReplaceAll(path, "//", "/");
        if (path == before) {
            return path;
        }
    }
}

// FindFileEntry also finds plain files; a file where the log directory should be must not keep
// the log from falling back to the program's directory.
bool IsExistingDirectory(const std::string& path) {
    std::string entry;
    return FindFileEntry(path, faDirectory, entry) == 0 && DirectoryExists(path);
}

std::string LogDirectory(const std::string& programDir) {
    std::string dir = GetEnvVar("CGI_LOG_DIR");
    if (dir.empty()) {
        dir = programDir + "/Log";
    }
    if (!IsExistingDirectory(dir) && !CreateDir(dir)) {
        dir = programDir;
    }
    return dir;
}

void AppendLine(const std::string& fileName, std::string_view line) {
    if (!FileExists(fileName)) {
        try {
            FileHandle::CreateNew(fileName, 0644, false);
        } catch (const Exception&) {
            // Another process may have created it meanwhile; the open below decides.
        }
    }
    // Appending writes each line whole at the end even when requests log at once.
    FileHandle file = FileHandle::Open(fileName, FileAccess::Append);
    file.WriteAll(line);
}

} // namespace

void WriteLogLine(std::string_view message) noexcept {
    try {
        const std::string modulePath = GetModulePath();
        const std::string programDir = ExtractFileDir(modulePath);
        const std::string fileName = BuildFileName(modulePath, LogDirectory(programDir), false,
                                                   ExtractFileName(modulePath), false, "Log");
        std::string line = DateTimeToStr(Now());
        line.append(",  ")
            .append(std::to_string(ThreadRequestState().RequestNo))
            .append(" : ")
            .append(message)
            .append("\r\n");
        AppendLine(fileName, line);
    } catch (...) {
        // The log must never turn a request's trouble into more trouble.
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
    // A server whose software name holds "ZB" must not be taken for a standard CGI server.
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
    return FoldSeparators(std::move(path));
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
