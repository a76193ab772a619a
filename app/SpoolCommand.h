#pragma once
// The gateway's maintenance options for the mail spool, run from a shell or a timer instead of a
// web request: --flush-spool and --list-spool.

#include <string_view>

namespace zd {

// True for an option this unit runs.
bool IsSpoolOption(std::string_view option) noexcept;

// Runs `option` with the zdmail.ini beside the program. --flush-spool prints one summary line and
// returns 0 when nothing waits any more, 75 (EX_TEMPFAIL) when mails still wait, 1 on an error
// of its own; --list-spool prints one line per waiting or failed mail and returns 0 (1 on an
// error). Errors go to standard error. Never throws.
int RunSpoolOption(std::string_view option);

} // namespace zd
