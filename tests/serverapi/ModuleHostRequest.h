#pragma once
// What the table's module hosts share: the request as a CGI program would get it (the environment
// and standard input) and the host's own knobs, so that one test can hand the same request to
// every engine.
//
// Knobs (environment): ZD_HOST_PREREAD, the body bytes the server has read before it calls the
// module (all when unset); ZD_HOST_READ_LIMIT, the most bytes one read of the rest gives (servers
// may give fewer than asked; 4096 when unset).

#include <cstddef>
#include <string>

namespace zd::test {

// The value of an environment variable, or "" when it is not set.
std::string HostEnv(const char* name);

// A knob's number; `fallback` when it is unset or not a number.
std::size_t HostKnob(const char* name, std::size_t fallback);

// All of standard input.
std::string ReadStandardInput();

// Writes the bytes to standard output, whole.
void WriteStandardOutput(const std::string& bytes);

// The module opened as a server opens it; exits with a message when it cannot be.
void* OpenModule(const char* path);

} // namespace zd::test
