/*
 * Starts programs that keep running apart from this process, and ends the process without running
 * exit handlers. Both SpawnDetached overloads hand a null-terminated environment array to
 * SpawnWith, which fills the spawn attributes and file actions held in a SpawnSetup and calls
 * posix_spawn. TerminateProcessNow flushes buffered output first, because _exit discards it.
 */
#include "platform/Process.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace zd {

namespace {

// Frees the spawn attributes and file actions whatever path leaves the start.
struct SpawnSetup {
    posix_spawnattr_t Attr;
    posix_spawn_file_actions_t Actions;
    SpawnSetup() {
        posix_spawnattr_init(&Attr);
        posix_spawn_file_actions_init(&Actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&Actions);
        posix_spawnattr_destroy(&Attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno, so rc itself goes to
// strerror.
void Check(int rc, const std::string& path) {
    if (rc != 0) {
        throw EOSError("Process: cannot start " + path + ": " + std::strerror(rc));
    }
}

pid_t SpawnWith(const std::string& path, const std::vector<std::string>& args, char** envp);

} // namespace

void TerminateProcessNow(int exitCode) noexcept {
    // _exit skips atexit handlers and stream flushing, so buffered output is flushed first; the
    // try keeps a stream set to throw from breaking noexcept.
    try {
        std::cout.flush();
        std::cerr.flush();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(exitCode);
}

pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args) {
    return SpawnWith(path, args, environ);
}

pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment) {
    // Copied so that data() yields the non-const char* posix_spawn takes; the copies and envp stay
    // alive as locals for the whole call.
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    return SpawnWith(path, args, envp.data());
}

namespace {

pid_t SpawnWith(const std::string& path, const std::vector<std::string>& args, char** envp) {
    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    // An empty mask stops signals blocked here from staying blocked in the child, and the default
    // list undoes inherited ignored dispositions, such as an ignored SIGPIPE, which exec would
    // otherwise keep.
    Check(posix_spawnattr_setsigmask(&setup.Attr, &none), path);
    Check(posix_spawnattr_setsigdefault(&setup.Attr, &defaults), path);
    Check(posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF),
          path);
    // Descriptors 0 and 1 go to /dev/null, and 2 becomes a copy of 1.
    Check(posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0), path);
    Check(posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0), path);
    Check(posix_spawn_file_actions_adddup2(&setup.Actions, 1, 2), path);
    // Descriptors a web server let us inherit (its sockets, a client's pipe) must not stay open
    // in a process that lives on after the request.
    Check(posix_spawn_file_actions_addclosefrom_np(&setup.Actions, 3), path);

    std::vector<std::string> argStrings;
    argStrings.reserve(args.size() + 1);
    // argv[0] is the path itself; the null entry pushed after the loop ends the array as
    // posix_spawn requires.
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    Check(posix_spawn(&pid, path.c_str(), &setup.Actions, &setup.Attr, argv.data(), envp), path);
    return pid;
}

} // namespace

} // namespace zd
