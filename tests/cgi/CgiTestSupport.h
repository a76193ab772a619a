#pragma once
// Fixtures of the CGI engine tests: scratch files as request input and output, a log directory of
// the test's own, and a child process that runs a CGI program's start with a crafted environment.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::test {

// An unlinked temporary file: the request body to read, or the response to inspect.
class ScratchFile {
public:
    explicit ScratchFile(std::string_view contents = {});
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    int Fd() const noexcept { return FFd; }
    // Everything written so far, whatever the file position.
    std::string Contents() const;
    // The contents of the file at `path`; empty when it cannot be read.
    static std::string ReadPath(const std::string& path);

private:
    int FFd = -1;
};

bool DescriptorIsOpen(int fd) noexcept;
bool PathExists(const std::string& path) noexcept;
// Writes to file descriptor 1 directly, past any stream of the engine's.
void WriteToStdout(std::string_view text);

// Points CGI_LOG_DIR at a fresh directory for the fixture's life, so log lines can be read back.
class ScopedLogDir {
public:
    ScopedLogDir();
    ~ScopedLogDir();
    ScopedLogDir(const ScopedLogDir&) = delete;
    ScopedLogDir& operator=(const ScopedLogDir&) = delete;

    const std::string& Path() const noexcept { return FPath; }
    std::string Text() const;
    void Clear() const;

private:
    std::string FPath;
};

struct ChildResult {
    std::string Output; // everything the child wrote to its standard output
    int ExitCode = -1;  // -1 when it did not exit normally
    bool TimedOut = false;
};

// Runs `body` in a forked child whose environment is exactly `environment`, whose command line is
// `args` (after the program name), whose standard input is `input` and whose standard output is
// collected. The child exits with 100 when `body` returns, 101 when it throws. Bounded by
// `seconds`; a child still running then is killed.
ChildResult RunInChild(const std::vector<std::string>& environment,
                       const std::vector<std::string>& args, std::string_view input,
                       const std::function<void()>& body, int seconds = 30);

} // namespace zd::test
