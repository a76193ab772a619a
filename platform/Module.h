#pragma once
// Where the running program lives, and whether it runs as a loadable module.

#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Records the program's path from argv[0] and the working directory at start; call first in main.
void SetProgramArgs(int argc, char** argv);
// Command-line arguments after the program name, as given to SetProgramArgs.
int ParamCount() noexcept;
std::string ParamStr(int index);
// ParamStr(1) to ParamStr(ParamCount()).
std::vector<std::string> ProgramArguments();

// Absolute path of the module file: the executable as started, or in a loaded module its own file.
std::string ModuleFileName();

// True in zdmail.so: the module build sets it when it is loaded.
bool IsLibrary() noexcept;
void SetIsLibrary(bool value) noexcept;

} // namespace zd
