/*
 * Shared helpers for the module hosts: reading an environment variable, turning one into a size
 * with a fallback, reading all of standard input, writing a whole string to standard output, and
 * loading a module with dlopen. HostKnob is built on HostEnv. The other helpers stand alone and
 * keep no state.
 */
#include "ModuleHostRequest.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace zd::test {

std::string HostEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::size_t HostKnob(const char* name, std::size_t fallback) {
    const std::string text = HostEnv(name);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The fallback is returned unless the whole text parses. For example, "12x" stops at 'x', ""
    // means the knob is unset, a leading '-' is not accepted for an unsigned type, and a value too
    // large for size_t reports out of range.
    return text.empty() || error != std::errc() || end != text.data() + text.size() ? fallback
                                                                                    : value;
}

std::string ReadStandardInput() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        // A result of 0 means end of input. A negative result (an error, including an interrupted
        // read) also stops here, and the bytes gathered so far are returned.
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

void WriteStandardOutput(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        // A failed write, or one that writes nothing, ends the loop quietly with the rest
        // unwritten.
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void* OpenModule(const char* path) {
    // RTLD_NOW resolves every symbol now, so a module with unresolved symbols fails here rather
    // than on first use. RTLD_LOCAL keeps its symbols out of later global lookups.
    void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
        std::exit(2);
    }
    return module;
}

} // namespace zd::test
