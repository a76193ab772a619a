/*
 * Wraps POSIX file descriptors and path queries for the rest of the kit. FileHandle owns one
 * descriptor, taken from one of its static openers, until Close, Release, a move or destruction.
 * Every opener adds O_CLOEXEC, and the creating openers that refuse links or non-regular files go
 * through CreatedRegularFile, so a failed check still closes the descriptor. Locks come from
 * flock, so they belong to the open descriptor and end when it closes. Errors are thrown as
 * EFOpenError, EFCreateError or EInOutError carrying strerror(errno) text, while the path
 * predicates and directory helpers return false or an errno instead of throwing.
 */
#include "platform/Files.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zd {

namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string Reason() {
    return std::strerror(errno);
}

// None of these flags include O_CREAT or O_TRUNC, so Open only reaches existing files and never
// empties them; the final return only serves values outside the enum.
int OpenFlags(FileAccess access) {
    switch (access) {
    case FileAccess::Read:
        return O_RDONLY;
    case FileAccess::Write:
        return O_WRONLY;
    case FileAccess::ReadWrite:
        return O_RDWR;
    case FileAccess::Append:
        return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

// Takes over `fd`, just opened to create `path`, and refuses anything but a regular file.
FileHandle CreatedRegularFile(int fd, const std::string& path) {
    if (fd < 0) {
        throw EFCreateError("Cannot create file " + path + ". " + Reason());
    }
    // Wrapping before the check means the throw below closes the descriptor instead of leaking it.
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw EFCreateError("Cannot create file " + path + ". Not a regular file");
    }
    return file;
}

} // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // The self-check keeps x = std::move(x) from closing the descriptor it is about to keep.
    if (this != &other) {
        Close();
        FFd = other.Release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    Close();
}

// Hands the descriptor to the caller, who must then close it; the handle is left empty, so its
// destructor does nothing.
int FileHandle::Release() noexcept {
    const int fd = FFd;
    FFd = -1;
    return fd;
}

void FileHandle::Close() noexcept {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

FileHandle FileHandle::Open(const std::string& path, FileAccess access) {
    const int fd = ::open(path.c_str(), OpenFlags(access) | O_CLOEXEC);
    if (fd < 0) {
        throw EFOpenError("Cannot open file " + path + ". " + Reason());
    }
    return FileHandle(fd);
}

FileHandle FileHandle::OpenExclusive(const std::string& path, FileAccess access) {
    FileHandle file = Open(path, access);
    // LOCK_NB makes a lock held through another open fail at once with EWOULDBLOCK, which Reason
    // reports; the throw closes the handle.
    if (::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0) {
        throw EFOpenError("Cannot open file " + path + ". " + Reason());
    }
    return file;
}

FileHandle FileHandle::TryOpenExclusive(const std::string& path, FileAccess access) noexcept {
    // O_NOFOLLOW makes a symbolic link at path fail the open; a failed open leaves fd -1, so
    // IsOpen is false and an empty handle comes back.
    FileHandle file(::open(path.c_str(), OpenFlags(access) | O_CLOEXEC | O_NOFOLLOW));
    if (!file.IsOpen() || ::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0) {
        return {};
    }
    // Between open and flock the file may have been unlinked or replaced; comparing the inode and
    // device of the held file with those now at path catches that, and a mismatch or failed stat
    // returns empty, closing and so unlocking the held file.
    struct stat held {};
    struct stat named {};
    if (::fstat(file.Fd(), &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        return {};
    }
    return file;
}

FileHandle FileHandle::Create(const std::string& path, unsigned mode) {
    // mode only applies when the file is created, and the umask narrows it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw EFCreateError("Cannot create file " + path + ". " + Reason());
    }
    return FileHandle(fd);
}

FileHandle FileHandle::CreateNew(const std::string& path, unsigned mode, bool replace) {
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // With O_CREAT, O_EXCL fails with EEXIST when anything, a link included, is at path; with
    // replace, O_TRUNC empties an existing regular file and O_NOFOLLOW rejects a link.
    flags |= replace ? O_TRUNC : O_EXCL;
    return CreatedRegularFile(::open(path.c_str(), flags, mode), path);
}

FileHandle FileHandle::CreateExclusive(const std::string& path, unsigned mode) {
    FileHandle file = CreatedRegularFile(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode), path);
    // The file is emptied only once the lock is held; failure of either step throws, and the
    // handle's destructor closes the descriptor.
    if (::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(file.Fd(), 0) != 0) {
        throw EFCreateError("Cannot create file " + path + ". " + Reason());
    }
    return file;
}

FileHandle FileHandle::OpenForAppend(const std::string& path, unsigned mode) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_NONBLOCK above keeps an open of a FIFO from hanging; once CreatedRegularFile has shown a
    // regular file, the F_SETFL below clears O_NONBLOCK and keeps O_APPEND for the writes.
    FileHandle file = CreatedRegularFile(::open(path.c_str(), flags, mode), path);
    ::fcntl(file.Fd(), F_SETFL, O_WRONLY | O_APPEND);
    return file;
}

FileHandle FileHandle::OpenLocked(const std::string& path, unsigned mode, std::int32_t timeoutMs) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw EFOpenError("Cannot open file " + path + ". " + Reason());
    }
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw EFOpenError("Cannot open file " + path + ". Not a regular file");
    }
    // Holders keep the lock for a read and a rewrite of a small file; a short sleep between
    // tries bounds the wait without a signal to break a blocking flock.
    constexpr auto Pause = std::chrono::milliseconds(2);
    // A timeoutMs of zero or less puts the deadline in the past, so a busy lock gets a single try;
    // with 10 the loop retries about every 2 ms, roughly five times, before throwing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK and EINTR are retried; any other flock error throws at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            throw EFOpenError("Cannot open file " + path + ". " + Reason());
        }
        std::this_thread::sleep_for(Pause);
    }
    return file;
}

void FileHandle::WriteAll(const void* data, std::size_t count) {
    // write may take fewer bytes than asked; the pointer and count advance by what it took until
    // nothing is left, and EINTR retries the same chunk. A count of zero writes nothing.
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        const ssize_t n = ::write(FFd, p, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EInOutError("File write error: " + Reason());
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

std::size_t FileHandle::ReadSome(void* data, std::size_t count) {
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    // Keeps reading until count bytes have arrived or read returns 0 at end of file; asking 10
    // bytes of a 6-byte file gives a read of 6, then 0, and returns 6.
    while (done < count) {
        const ssize_t n = ::read(FFd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw EInOutError("File read error: " + Reason());
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string FileHandle::ReadAll() {
    std::string out;
    char buf[65536];
    for (;;) {
        // ReadSome returns less than the buffer only at end of file, so a short chunk ends the
        // loop: a 100000-byte file reads 65536, then 34464 bytes; a file of exactly 65536 bytes
        // needs a second read that returns 0.
        const std::size_t n = ReadSome(buf, sizeof buf);
        out.append(buf, n);
        if (n < sizeof buf) {
            return out;
        }
    }
}

std::int64_t FileHandle::Seek(std::int64_t offset, int whence) {
    const off_t pos = ::lseek(FFd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        throw EInOutError("File seek error: " + Reason());
    }
    return static_cast<std::int64_t>(pos);
}

std::int64_t FileHandle::Size() const {
    struct stat st {};
    if (::fstat(FFd, &st) != 0) {
        throw EInOutError("File size error: " + Reason());
    }
    return static_cast<std::int64_t>(st.st_size);
}

unsigned FileHandle::Mode() const {
    struct stat st {};
    if (::fstat(FFd, &st) != 0) {
        throw EInOutError("File mode error: " + Reason());
    }
    // 07777 keeps the permission bits plus the set-user-ID, set-group-ID and sticky bits, and
    // drops the file-type bits.
    return static_cast<unsigned>(st.st_mode) & 07777u;
}

void FileHandle::Truncate(std::int64_t length) {
    if (::ftruncate(FFd, static_cast<off_t>(length)) != 0) {
        throw EInOutError("File truncate error: " + Reason());
    }
}

bool FileHandle::TryLock(bool exclusive) noexcept {
    // flock locks hang on the open file, so a second open of the same file in this process
    // conflicts just as another process would.
    return ::flock(FFd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

void FileHandle::Unlock() noexcept {
    ::flock(FFd, LOCK_UN);
}

bool FileHandle::TouchNow() noexcept {
    // A null times pointer sets both the access and the modification time to now.
    return ::futimens(FFd, nullptr) == 0;
}

bool FileExists(const std::string& path) noexcept {
    struct stat st {};
    // True for anything that is not a directory, FIFOs and devices included; stat follows links,
    // so a dangling link reads as absent.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
    // Drops trailing slashes but keeps a lone "/": "a//" becomes "a" and "/" stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

} // namespace

bool IsRealDirectory(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathEntryExists(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(WithoutTrailingSlashes(path).c_str(), &st) == 0;
}

void WriteStandardError(std::string_view text) noexcept {
    while (!text.empty()) {
        // Drops whatever prefix the descriptor took; an error other than EINTR, or a zero-byte
        // write, gives up silently.
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool CreateDir(const std::string& path) noexcept {
    return ::mkdir(path.c_str(), 0755) == 0;
}

bool CreateDir(const std::string& path, unsigned mode) noexcept {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool IsPrivateDirectory(const std::string& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DeleteFile(const std::string& path) noexcept {
    return ::unlink(path.c_str()) == 0;
}

std::string ReadFileText(const std::string& path) {
    return FileHandle::Open(path, FileAccess::Read).ReadAll();
}

int FindFileEntry(const std::string& path, int attributes, std::string& entryName) {
    // An empty pattern can match nothing, so ENOENT comes back without opening the directory.
    const std::string dir = ExtractFileDir(path);
    const std::string pattern = ExtractFileName(path);
    if (pattern.empty()) {
        return ENOENT;
    }
    // An empty directory part means the current directory, and names are then stat'ed and returned
    // bare.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        return errno;
    }
    int result = ENOENT;
    while (const dirent* e = ::readdir(d)) {
        // FNM_PERIOD makes a leading dot match only a literal dot, so "*" skips ".", ".." and
        // hidden entries.
        if (::fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) {
            continue;
        }
        const std::string full = (dir.empty() ? std::string() : dir + "/") + e->d_name;
        struct stat st {};
        // stat follows links, so a dangling link is skipped and a link to a directory counts as a
        // directory.
        if (::stat(full.c_str(), &st) != 0) {
            continue;
        }
        // Directories match only when attributes has the faDirectory bit; the first match in
        // readdir order wins, and that order is unsorted.
        if (S_ISDIR(st.st_mode) && (attributes & faDirectory) == 0) {
            continue;
        }
        entryName = e->d_name;
        result = 0;
        break;
    }
    ::closedir(d);
    return result;
}

bool GetFileTime(const std::string& path, FileTime& time) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    time.Seconds = st.st_mtim.tv_sec;
    time.Nanoseconds = st.st_mtim.tv_nsec;
    return true;
}

bool SetFileTime(const std::string& path, const FileTime& time) noexcept {
    timespec times[2];
    // UTIME_OMIT leaves the access time as it is, so only the modification time changes; flags 0
    // follow a link to its target.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time.Seconds);
    times[1].tv_nsec = static_cast<long>(time.Nanoseconds);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool FileIdentityOf(const std::string& path, TFileIdentity& identity) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    // Each time becomes one nanosecond count: tv_sec 2 and tv_nsec 5 give 2000000005, so two
    // stamps compare as single integers.
    constexpr std::int64_t NsPerSecond = 1'000'000'000;
    identity.Device = static_cast<std::uint64_t>(st.st_dev);
    identity.Inode = static_cast<std::uint64_t>(st.st_ino);
    identity.Size = static_cast<std::int64_t>(st.st_size);
    identity.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * NsPerSecond +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    // The change time also moves on metadata changes such as chmod, which leave size and
    // modification time alone.
    identity.ChangedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * NsPerSecond +
                         static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    return true;
}

} // namespace zd
