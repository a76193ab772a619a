#pragma once
// Ending the process at once, and starting a program that outlives its starter.

#include <string>
#include <sys/types.h>
#include <vector>

namespace zd {

// Flushes the C and C++ standard streams, then ends the process with `exitCode` through _exit.
[[noreturn]] void TerminateProcessNow(int exitCode) noexcept;

// Starts `path` with `args` (after the program name; no shell) in a session of its own, with
// standard input, output and error on /dev/null and default signal handling, so that no web
// server waits for it and no signal meant for the starter reaches it. The caller's environment is
// passed on. Returns the child's id; the starter never waits for it. Throws EOSError.
pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args);
// The same with exactly the environment `environment` ("NAME=value" entries) instead.
pid_t SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment);

} // namespace zd
