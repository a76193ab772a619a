#pragma once
// Shared libraries loaded and bound by name at run time.

#include <string>

namespace zd {

// Owns one loaded shared library; unloads it when destroyed.
class TLibrary {
public:
    TLibrary() = default;
    TLibrary(TLibrary&& other) noexcept
        : FHandle(other.FHandle) {
        other.FHandle = nullptr;
    }
    TLibrary& operator=(TLibrary&& other) noexcept;
    TLibrary(const TLibrary&) = delete;
    TLibrary& operator=(const TLibrary&) = delete;
    ~TLibrary();

    // Loads `name` (a file name searched the system's way, or a path) with every symbol bound at
    // once. Throws Exception "Cannot load library <name>: <reason>".
    static TLibrary Load(const std::string& name);

    bool IsLoaded() const noexcept { return FHandle != nullptr; }
    // The address of the exported symbol `name`, or nullptr when the library has none.
    void* Symbol(const char* name) const noexcept;
    // Leaves the library loaded for the rest of the process: this object no longer owns it.
    void KeepLoaded() noexcept { FHandle = nullptr; }

private:
    void* FHandle = nullptr;
};

} // namespace zd
