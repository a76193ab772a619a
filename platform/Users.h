#pragma once
// User accounts as an administrator names them: "www-data", not 33.

#include <string>
#include <sys/types.h>

namespace zd {

// The login name of `uid`, or its number as text when the system knows no name for it.
std::string UserName(uid_t uid);
// The name of the effective user of this process.
std::string EffectiveUserName();
// True when the process runs with root's rights.
bool RunningAsRoot() noexcept;

// What `stat` says about a path, for a report to an administrator.
struct TPathOwner {
    bool Exists = false;    // the path names something (links followed)
    bool Directory = false; // it is a directory
    std::string Owner;      // UserName of its owner
    unsigned Mode = 0;      // its permission bits (07777 at most)
};
TPathOwner PathOwner(const std::string& path);

// Whether the effective user may create and delete entries in the directory `path` (write and
// search rights, as the kernel judges them for this process).
bool CanWriteDirectory(const std::string& path) noexcept;

} // namespace zd
