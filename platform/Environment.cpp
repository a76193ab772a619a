/*
 * Reads the process environment: one lookup tries the exact name and then a case-blind match, and
 * another call copies every entry.
 */
#include "platform/Environment.h"

#include "platform/SysUtils.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zd {

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    const std::string key(name);
    // An empty name, or one containing '=', is refused before any scan.
    if (key.empty() || key.find('=') != std::string::npos) {
        return std::nullopt;
    }
    if (const char* exact = std::getenv(key.c_str())) {
        return std::string(exact);
    }
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Compares only the part before the first '='. For example, key "path" matches "PATH=/bin"
        // and yields "/bin".
        if (eq && SameText(std::string_view(*e, static_cast<std::size_t>(eq - *e)), key)) {
            return std::string(eq + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> EnvironmentEntries() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

} // namespace zd
