#pragma once
// Process environment, looked up the way the kit's original platform did: names ignore case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The value of `name`: the exact name first, then a case-blind (ASCII) scan of the environment.
// Empty optional when no such variable exists.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);

// Every "NAME=value" entry of the environment, in the order the process holds them.
std::vector<std::string> EnvironmentEntries();

} // namespace zd
