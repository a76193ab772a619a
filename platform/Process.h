#pragma once
// Ending the process at once, without running static destructors.

namespace zd {

// Flushes the C and C++ standard streams, then ends the process with `exitCode` through _exit.
[[noreturn]] void TerminateProcessNow(int exitCode) noexcept;

} // namespace zd
