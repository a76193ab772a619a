#pragma once
// A program on the kit as a persistent FastCGI program: started by a web server or spawner with a
// listening socket as its standard input, or by systemd or a person with --fastcgi ADDRESS. The
// program hands in its form as it does to the kit's start (StartKitProgram).

#include "app/KitEngines.h"
#include "platform/Files.h"

#include <functional>
#include <string>

namespace zd {

// Whether the program was started the FastCGI way: its standard input is a listening socket.
bool StartedAsFastCgi() noexcept;

// Whether this process serves FastCGI (RunFastCgiProgram has begun).
bool FastCgiProcess() noexcept;

// The listening socket of `address`: "unix:/path" (mode 0660) or "127.0.0.1:9000" (that address
// only). An address other than loopback is refused while `webServerAddrs` (the value of
// FCGI_WEB_SERVER_ADDRS) names no web server: anyone who reached the port could post and choose
// the REMOTE_ADDR the rate limit counts by. Throws Exception with a message for the person who
// started it.
FileHandle OpenFastCgiAddress(const std::string& address, const std::string& webServerAddrs);

struct TFastCgiProgram {
    TFormMaker MakeForm;
    // The settings file whose [ServerSettings] FastCgiWorkers gives the worker threads; "" for
    // the default, twice the cores.
    std::string SettingsPath;
    // Run at start and then about once a minute, on a thread of its own; may be empty.
    std::function<void()> EveryMinute;
};

// Serves FastCGI on `listener` with the form `program.MakeForm` makes (the settings of its
// TGeneralHttpEngine) until SIGTERM or SIGINT, then lets the requests in flight end (bounded) and
// returns the exit code 0. SIGHUP only notes itself in the log: the log is opened afresh for
// every line, so a rotated log needs nothing more.
int RunFastCgiProgram(FileHandle listener, const TFastCgiProgram& program);

} // namespace zd
