/*
 * Keeps the program's path and command-line arguments, stored by SetProgramArgs, and answers
 * ParamCount, ParamStr and ModuleFileName from them. ModuleFileName prefers the file of the loaded
 * module once SetIsLibrary has set the flag, and otherwise uses the recorded path, filling it from
 * /proc/self/exe when nothing was recorded.
 */
#include "platform/Module.h"

#include <atomic>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

namespace zd {

namespace {

// Function-local, not namespace-scope objects: a module's load-time start asks for the program's
// path before the objects of this file need be initialised (the order across files is not
// defined), and a later initialisation would wipe what it stored.
std::string& ProgramPath() {
    static std::string path;
    return path;
}
std::vector<std::string>& Args() {
    static std::vector<std::string> args;
    return args;
}
std::atomic<bool> LibraryFlag{false};

std::string ReadSelfExe() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length builds the string; failure gives
    // an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string CurrentDirectory() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

} // namespace

void SetProgramArgs(int argc, char** argv) {
    Args().clear();
    for (int i = 1; i < argc; ++i) {
        Args().emplace_back(argv[i]);
    }
    const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "";
    // A bare name was found through the PATH search, so only /proc/self/exe tells where it is; a
    // relative one such as "bin/zd" with working directory "/srv" becomes "/srv/bin/zd".
    if (argv0.find('/') == std::string::npos) {
        ProgramPath() = ReadSelfExe();
    } else if (argv0[0] == '/') {
        ProgramPath() = argv0;
    } else {
        ProgramPath() = CurrentDirectory() + "/" + argv0;
    }
}

int ParamCount() noexcept {
    return static_cast<int>(Args().size());
}

std::string ParamStr(int index) {
    if (index == 0) {
        return ModuleFileName();
    }
    // Index 0 is the module path and index 1 maps to Args()[0]; an index below 0 or past
    // ParamCount gives "".
    return index > 0 && index <= ParamCount() ? Args()[static_cast<std::size_t>(index - 1)]
                                              : std::string();
}

std::vector<std::string> ProgramArguments() {
    std::vector<std::string> args;
    for (int i = 1; i <= ParamCount(); ++i) {
        args.push_back(ParamStr(i));
    }
    return args;
}

std::string ModuleFileName() {
    if (LibraryFlag) {
        Dl_info info{};
        // dladdr on a function of this file reports the file of whichever object holds this code:
        // the shared module rather than the host program.
        if (dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) != 0 && info.dli_fname) {
            return info.dli_fname;
        }
    }
    if (ProgramPath().empty()) {
        ProgramPath() = ReadSelfExe();
    }
    return ProgramPath();
}

bool IsLibrary() noexcept {
    return LibraryFlag;
}
void SetIsLibrary(bool value) noexcept {
    LibraryFlag = value;
}

} // namespace zd
