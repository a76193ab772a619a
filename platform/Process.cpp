#include "platform/Process.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace zd {

void TerminateProcessNow(int exitCode) noexcept {
    try {
        std::cout.flush();
        std::cerr.flush();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(exitCode);
}

} // namespace zd
