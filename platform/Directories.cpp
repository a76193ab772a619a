/*
 * Wraps POSIX file-system calls for a directory of files shared between processes. It checks that
 * a directory belongs only to the effective user, creates one, lists and renames entries, and
 * syncs files and directories. It also opens files without following links, claims them with a
 * non-blocking flock, and checks that a claimed file still sits at its path. The directory checks
 * report failure as text; the other calls throw EInOutError or EFOpenError with the path and the
 * strerror text. The process id and random bits are provided alongside.
 */
#include "platform/Directories.h"

#include "platform/SysUtils.h"
#include "platform/Users.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zd {

namespace {

std::string Reason(int error) {
    return std::strerror(error);
}

// Keeps only the permission, setuid, setgid and sticky bits as four octal digits. For example, a
// directory mode of 040777 prints as 0777.
std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

} // namespace

std::string PrivateDirectoryFault(const std::string& path) {
    struct stat st {};
    // Uses lstat rather than stat, so a symbolic link is reported as a link instead of being
    // judged by its target.
    if (::lstat(path.c_str(), &st) != 0) {
        return "cannot be examined: " + Reason(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return "is a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "is not a directory";
    }
    // Compares against the effective user id, not the real one.
    if (st.st_uid != ::geteuid()) {
        return "is owned by " + UserName(st.st_uid) + ", not by the running user " +
               UserName(::geteuid());
    }
    // Anyone else who may write here could plant or swap the files we are about to send.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "is writable by others (mode " + OctalMode(st.st_mode) + ")";
    }
    return {};
}

std::string MakePrivateDirectory(const std::string& path) {
    // The 0700 mode applies only to a directory created here, and the umask can narrow it further.
    // An existing path counts as success without any check.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        return {};
    }
    return Reason(errno);
}

std::vector<std::string> ListDirectory(const std::string& path) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) {
        throw EInOutError("Cannot read directory " + path + ". " + Reason(errno));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno, reset before each call, tells
    // the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Skips every name that starts with a dot, which covers "." and ".." as well as hidden
        // entries.
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    if (errno != 0) {
        throw EInOutError("Cannot read directory " + path + ". " + Reason(errno));
    }
    return names;
}

void RenamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw EInOutError("Cannot rename " + from + " to " + to + ". " + Reason(errno));
    }
}

void SyncFile(const FileHandle& file) {
    if (::fsync(file.Fd()) != 0) {
        throw EInOutError("File sync error: " + Reason(errno));
    }
}

void SyncDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw EInOutError("Cannot open directory " + path + ". " + Reason(errno));
    }
    // The handle owns the descriptor, so it is closed even when fsync fails and the throw leaves
    // the function.
    const FileHandle dir(fd);
    if (::fsync(dir.Fd()) != 0) {
        throw EInOutError("Directory sync error: " + path + ". " + Reason(errno));
    }
}

FileHandle OpenNoFollow(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the fstat check below then
    // rejects the FIFO along with any other file that is not regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw EFOpenError("Cannot open file " + path + ". " + Reason(errno));
    }
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw EFOpenError("Cannot open file " + path + ". Not a regular file");
    }
    return file;
}

bool TryLockFile(const FileHandle& file) noexcept {
    return ::flock(file.Fd(), LOCK_EX | LOCK_NB) == 0;
}

bool IsSameFile(const FileHandle& file, const std::string& path) noexcept {
    struct stat open {};
    struct stat named {};
    // A link count of zero on the open file means it was deleted, so it never counts as the file
    // named by the path.
    return ::fstat(file.Fd(), &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && open.st_nlink > 0;
}

std::int64_t CurrentProcessId() noexcept {
    return ::getpid();
}

std::uint64_t RandomBits() noexcept {
    std::uint64_t bits = 0;
    // With GRND_NONBLOCK the call fails instead of waiting when the random source is not ready. A
    // short read also falls through to the fallback.
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
    // Only uniqueness is at stake here, never secrecy.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Mixes the steady clock count, multiplied by a fixed constant, with the address of a local
    // variable.
    return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull ^
           reinterpret_cast<std::uintptr_t>(&bits);
}

} // namespace zd
