#pragma once
// The gateway as a persistent FastCGI program: started by a web server or spawner with a listening
// socket as its standard input, or by systemd or a person with --fastcgi ADDRESS.

#include "platform/Files.h"

#include <string>

namespace zd {

// Whether the program was started the FastCGI way: its standard input is a listening socket.
bool StartedAsFastCgi() noexcept;

// Whether this process serves FastCGI (RunFastCgiProgram has begun).
bool FastCgiProcess() noexcept;

// The listening socket of `address`: "unix:/path" (mode 0660) or "127.0.0.1:9000" (that address
// only). Throws Exception naming the address when it cannot listen.
FileHandle OpenFastCgiAddress(const std::string& address);

// Serves FastCGI on `listener` with the gateway's form until SIGTERM or SIGINT, then lets the
// requests in flight end (bounded) and returns the exit code 0. SIGHUP only notes itself in the
// log: the log is opened afresh for every line, so a rotated log needs nothing more.
int RunFastCgiProgram(FileHandle listener);

} // namespace zd
