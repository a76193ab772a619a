/*
 * Loads a shared library with dlopen, looks up symbols with dlsym and calls dlclose when the
 * owning TLibrary is destroyed or assigned over; a move hands the handle on and leaves the source
 * empty.
 */
#include "platform/Library.h"

#include "platform/SysUtils.h"

#include <dlfcn.h>

namespace zd {

TLibrary& TLibrary::operator=(TLibrary&& other) noexcept {
    if (this != &other) {
        if (FHandle) {
            ::dlclose(FHandle);
        }
        FHandle = other.FHandle;
        other.FHandle = nullptr;
    }
    return *this;
}

TLibrary::~TLibrary() {
    if (FHandle) {
        ::dlclose(FHandle);
    }
}

TLibrary TLibrary::Load(const std::string& name) {
    TLibrary library;
    // RTLD_LOCAL keeps this library's symbols from resolving references in libraries loaded later.
    library.FHandle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library.FHandle) {
        const char* reason = ::dlerror();
        throw Exception("Cannot load library " + name + ": " + (reason ? reason : "unknown error"));
    }
    return library;
}

void* TLibrary::Symbol(const char* name) const noexcept {
    return FHandle ? ::dlsym(FHandle, name) : nullptr;
}

} // namespace zd
