/*
 * Turns user ids into login names and reports on paths for an administrator. UserName looks an id
 * up with the reentrant getpwuid_r and falls back to the number as text; EffectiveUserName and
 * PathOwner build on it. PathOwner reads stat, which follows links, and CanWriteDirectory asks the
 * kernel about the effective user's rights directly.
 */
#include "platform/Users.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zd {

std::string UserName(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

std::string EffectiveUserName() {
    return UserName(::geteuid());
}

bool RunningAsRoot() noexcept {
    return ::geteuid() == 0;
}

TPathOwner PathOwner(const std::string& path) {
    TPathOwner owner;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return owner;
    }
    owner.Exists = true;
    owner.Directory = S_ISDIR(st.st_mode);
    owner.Owner = UserName(st.st_uid);
    owner.Mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return owner;
}

bool CanWriteDirectory(const std::string& path) noexcept {
    // AT_EACCESS: the effective user's rights, which are the ones the gateway acts with.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace zd
