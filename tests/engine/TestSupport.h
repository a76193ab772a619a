#pragma once
// Scoped changes to process-wide settings the engine reads, each undone on leaving the scope.

#include "platform/Files.h"
#include "platform/Module.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <time.h>

namespace zd::test {

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zdengine-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("TestSupport: cannot create temporary directory " + pattern);
        }
        FPath = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// Sets (or, with nullopt, removes) one environment variable; restores the old state afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : FName(std::move(name)) {
        if (const char* old = ::getenv(FName.c_str())) {
            FOld = old;
        }
        Apply(value);
    }
    ~ScopedEnv() { Apply(FOld); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(FName.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(FName.c_str());
        }
    }
    std::string FName;
    std::optional<std::string> FOld;
};

// A time zone for the scope (TZ plus tzset), so date conversions see it at once.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone)
        : FEnv(std::make_unique<ScopedEnv>("TZ", zone)) {
        ::tzset();
    }
    ~ScopedTimeZone() {
        FEnv.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::unique_ptr<ScopedEnv> FEnv;
};

class ScopedLibrary {
public:
    explicit ScopedLibrary(bool value)
        : FOld(IsLibrary()) {
        SetIsLibrary(value);
    }
    ~ScopedLibrary() { SetIsLibrary(FOld); }
    ScopedLibrary(const ScopedLibrary&) = delete;
    ScopedLibrary& operator=(const ScopedLibrary&) = delete;

private:
    bool FOld;
};

// Makes the module path `path` for the scope; afterwards the real executable's path again.
class ScopedProgramPath {
public:
    explicit ScopedProgramPath(std::string path)
        : FPath(std::move(path)) {
        char* argv[] = {FPath.data(), nullptr};
        SetProgramArgs(1, argv);
    }
    ~ScopedProgramPath() {
        // A name without '/' makes the platform read /proc/self/exe.
        std::string self = "self";
        char* argv[] = {self.data(), nullptr};
        SetProgramArgs(1, argv);
    }
    ScopedProgramPath(const ScopedProgramPath&) = delete;
    ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;

private:
    std::string FPath;
};

// A program "prog" in a temporary directory, with CGI_LOG_DIR unset: the engine log goes to
// <dir>/Log/prog.Log.
class LogSandbox {
public:
    LogSandbox()
        : FProgram(FDir.Path() + "/prog")
        , FLogDir("CGI_LOG_DIR", std::nullopt) {}
    const std::string& Dir() const { return FDir.Path(); }
    std::string DefaultLogFile() const { return FDir.Path() + "/Log/prog.Log"; }
    std::string ReadLog() const {
        return FileExists(DefaultLogFile()) ? ReadFileText(DefaultLogFile()) : std::string();
    }

private:
    TempDirectory FDir;
    ScopedProgramPath FProgram;
    ScopedEnv FLogDir;
};

} // namespace zd::test
