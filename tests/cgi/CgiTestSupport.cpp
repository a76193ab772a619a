/*
 * Test helpers for the CGI engine tests: unlinked scratch files that stand in for standard
 * streams, a temporary log directory published through CGI_LOG_DIR, and a forked child that runs a
 * test body as a whole CGI program. `RunInChild` gives the child a clean environment, arguments
 * and standard input, then collects its standard output and exit code within a deadline. In the
 * child, 100 means the body returned, 101 means an exception escaped, and any other code comes
 * from the process ending through `RunToProcessEnd`.
 */
#include "cgi/CgiTestSupport.h"

#include "engine/HttpEng.h"
#include "platform/Module.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zd::test {

namespace {

// Loops because `write` may accept part of the data; retries after EINTR and throws on an error or
// a zero-length write.
void WriteWhole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("test: write failed");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Runs only in the forked child and never returns: the pipe ends become standard input and output,
// and the environment holds only the given entries.
[[noreturn]] void RunChildBody(int inFd, int outFd, const std::vector<std::string>& environment,
                               const std::vector<std::string>& args,
                               const std::function<void()>& body) {
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::clearenv();
    for (const std::string& entry : environment) {
        ::putenv(::strdup(entry.c_str()));
    }
    // The program path is fixed and the test's arguments follow it, as a server would pass query
    // words.
    std::vector<std::string> argvText{"/cgi-bin/cgi-child"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    SetProgramArgs(static_cast<int>(argvText.size()), argv.data());
    int code = 101;
    try {
        // EndProcess unwinds to here, as it does to a program's main function.
        code = RunToProcessEnd([&body] {
            body();
            return 100;
        });
    } catch (...) {
        code = 101;
    }
    // `_exit` skips stdio flushing, so buffered output is flushed first or the parent would never
    // see it.
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

// The file is unlinked at once, so it disappears when the descriptor is closed; after the contents
// are written it is rewound so a reader starts at offset 0.
ScratchFile::ScratchFile(std::string_view contents) {
    char name[] = "/tmp/zd-cgitest-XXXXXX";
    FFd = ::mkstemp(name);
    if (FFd < 0) {
        throw std::runtime_error("test: cannot create a scratch file");
    }
    ::unlink(name);
    WriteWhole(FFd, contents);
    ::lseek(FFd, 0, SEEK_SET);
}

ScratchFile::~ScratchFile() {
    ::close(FFd);
}

// `pread` from offset 0 reads the whole file without moving the shared file position; it stops at
// the end or on an error.
std::string ScratchFile::Contents() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(FFd, buffer, sizeof buffer, offset);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// An unopenable path yields an empty string.
std::string ScratchFile::ReadPath(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// `F_GETFD` fails with EBADF on a descriptor that is not open.
bool DescriptorIsOpen(int fd) noexcept {
    return ::fcntl(fd, F_GETFD) != -1;
}

bool PathExists(const std::string& path) noexcept {
    return ::access(path.c_str(), F_OK) == 0;
}

void WriteToStdout(std::string_view text) {
    WriteWhole(STDOUT_FILENO, text);
}

ScopedLogDir::ScopedLogDir() {
    char name[] = "/tmp/zd-cgilog-XXXXXX";
    if (!::mkdtemp(name)) {
        throw std::runtime_error("test: cannot create a log directory");
    }
    FPath = name;
    ::setenv("CGI_LOG_DIR", FPath.c_str(), 1);
}

// Files are removed first because `rmdir` removes only an empty directory.
ScopedLogDir::~ScopedLogDir() {
    Clear();
    ::unsetenv("CGI_LOG_DIR");
    ::rmdir(FPath.c_str());
}

// Concatenates every file whose name does not start with '.', in the order `readdir` returns them.
std::string ScopedLogDir::Text() const {
    std::string text;
    if (DIR* dir = ::opendir(FPath.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            text += ScratchFile::ReadPath(FPath + "/" + entry->d_name);
        }
        ::closedir(dir);
    }
    return text;
}

void ScopedLogDir::Clear() const {
    if (DIR* dir = ::opendir(FPath.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ::unlink((FPath + "/" + entry->d_name).c_str());
            }
        }
        ::closedir(dir);
    }
}

// The parent writes the input without blocking and reads output until end of file or the deadline;
// on timeout the child is killed.
ChildResult RunInChild(const std::vector<std::string>& environment,
                       const std::vector<std::string>& args, std::string_view input,
                       const std::function<void()>& body, int seconds) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
        throw std::runtime_error("test: pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("test: fork failed");
    }
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        RunChildBody(toChild[0], fromChild[1], environment, args, body);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // A child that stops reading must not block the test: the input side never blocks.
    ::fcntl(toChild[1], F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    ChildResult result;
    // With no input the write end is closed at once, so the child sees end of input immediately.
    int inFd = input.empty() ? (::close(toChild[1]), -1) : toChild[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.TimedOut = true;
            break;
        }
        // When the input side is closed (-1), `poll` is given only the first entry.
        pollfd fds[2] = {{fromChild[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (::poll(fds, inFd >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        // On POLLERR or POLLHUP the write fails; SIGPIPE is ignored, so it returns an error and
        // the rest of the input is dropped.
        if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(inFd, input.data(), input.size());
            if (n > 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                input = {};
            }
            if (input.empty()) {
                ::close(inFd);
                inFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = ::read(fromChild[0], buffer, sizeof buffer);
            if (n <= 0) {
                break; // the child has ended (or closed its output): nothing more comes
            }
            result.Output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (inFd >= 0) {
        ::close(inFd);
    }
    ::close(fromChild[0]);
    if (result.TimedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, for example after SIGKILL.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace zd::test
