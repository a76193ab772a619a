#pragma once
// The results store's commands, run by the administrator as the web server's user (like the
// spool's): --results (the stored submissions as CSV or JSON, or with --roster who has not
// submitted), and --resend ID --to ADDRESS. Each imports what waits in the inbox first,
// so that it shows every submission made until it started.

#include "app/CommandLine.h"

#include <string>
#include <vector>

namespace zd {

// Runs the command `command` decided on (Results or Resend) with the zdmail.ini beside
// the program; its output on standard output, errors on standard error. Returns 0; 1 when it
// could not do what was asked (the reason on standard error); 2 with the usage for options that
// mean nothing (a date that is none, an outcome we do not know, an id that is not stored), having
// changed nothing. Never throws.
int RunResultsCommand(const TCommandLine& command);

} // namespace zd
