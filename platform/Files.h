#pragma once
// Files: an owning descriptor wrapper and the few file-system services the kit needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zd {

enum class FileAccess {
    Read,      // existing file, read only, shared
    Write,     // existing file, write only, shared, not emptied
    ReadWrite, // existing file, shared, not emptied
    Append,    // existing file, write only, shared; every write lands at the current end
};

// Owns one file descriptor; closes it (and so drops any lock on it) when destroyed.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept
        : FFd(fd) {}
    FileHandle(FileHandle&& other) noexcept
        : FFd(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // Opens an existing file. Throws EFOpenError "Cannot open file <path>. <reason>".
    static FileHandle Open(const std::string& path, FileAccess access);
    // As Open, but also holds an exclusive lock; a lock held elsewhere makes the open fail.
    static FileHandle OpenExclusive(const std::string& path, FileAccess access);
    // As OpenExclusive without an exception: an empty handle when the file is missing, locked
    // elsewhere, or was deleted or replaced while the lock was being taken (a lock on a file that
    // is no longer at `path` guards nothing).
    static FileHandle TryOpenExclusive(const std::string& path, FileAccess access) noexcept;
    // Creates or empties a file (0644, or `mode`). Throws EFCreateError "Cannot create file
    // <path>…".
    static FileHandle Create(const std::string& path, unsigned mode = 0644);
    // Creates a new file with `mode`; never follows a link and never replaces an existing file
    // unless `replace` (then a plain file is emptied, a link is refused). Throws EFCreateError.
    static FileHandle CreateNew(const std::string& path, unsigned mode, bool replace);
    // Creates or opens a file for exclusive use and empties it once the lock is held, so that a
    // holder elsewhere makes this fail without losing its contents. Never follows a link.
    // Throws EFCreateError.
    static FileHandle CreateExclusive(const std::string& path, unsigned mode);
    // Opens a regular file for appending, creating it with `mode` when missing. Never follows a
    // link in the last component, and refuses anything but a regular file (a FIFO would block).
    // Throws EFCreateError.
    static FileHandle OpenForAppend(const std::string& path, unsigned mode);
    // Creates (with `mode`) or opens a regular file for reading and writing, never through a
    // link, and waits up to `timeoutMs` for an exclusive lock on it, held until the handle
    // closes. The lock keeps out other processes and other opens in this process alike.
    // Throws EFOpenError when the file cannot be opened or the lock does not come in time.
    static FileHandle OpenLocked(const std::string& path, unsigned mode, std::int32_t timeoutMs);

    bool IsOpen() const noexcept { return FFd >= 0; }
    int Fd() const noexcept { return FFd; }
    int Release() noexcept;
    void Close() noexcept;

    // Whole-buffer I/O that retries short transfers and EINTR. Throw EInOutError on failure.
    void WriteAll(const void* data, std::size_t count);
    void WriteAll(std::string_view text) { WriteAll(text.data(), text.size()); }
    // Reads up to `count` bytes (fewer only at end of file); throws EInOutError on failure.
    std::size_t ReadSome(void* data, std::size_t count);
    std::string ReadAll();
    std::int64_t Seek(std::int64_t offset, int whence);
    std::int64_t Size() const;
    // The permission bits of the open file (07777 at most); throws EInOutError.
    unsigned Mode() const;
    void Truncate(std::int64_t length);
    // Takes a lock on the whole file without waiting: shared, or exclusive. False when a
    // conflicting lock is held elsewhere.
    bool TryLock(bool exclusive) noexcept;
    void Unlock() noexcept;
    // Sets the modification time to now.
    bool TouchNow() noexcept;

private:
    int FFd = -1;
};

bool FileExists(const std::string& path) noexcept;
bool DirectoryExists(const std::string& path) noexcept;
// True when `path` is a regular file (following links): one that can be read without waiting
// for a writer, as a FIFO would make a reader wait.
bool IsRegularFile(const std::string& path) noexcept;
// True when `path` is a directory itself, not a symbolic link to one (lstat; a trailing '/'
// would make lstat follow the link, so it is ignored).
bool IsRealDirectory(const std::string& path) noexcept;
// True when `path` exists in any form, a dangling symbolic link included.
bool PathEntryExists(const std::string& path) noexcept;
// Writes `text` whole to standard error, which a web server keeps in its error log. Never fails.
void WriteStandardError(std::string_view text) noexcept;
bool CreateDir(const std::string& path) noexcept;
// Creates a directory with `mode` (before the umask).
bool CreateDir(const std::string& path, unsigned mode) noexcept;
// A directory only its owner can change: owned by the running user, not a link, and writable by
// neither its group nor others.
bool IsPrivateDirectory(const std::string& path) noexcept;
bool DeleteFile(const std::string& path) noexcept;

// Reads a whole file; throws EFOpenError when it cannot be opened.
std::string ReadFileText(const std::string& path);

// A directory search for `path` (the last component may hold wildcards); `attributes` 16 lets
// directories match too. 0 when an entry was found (its name in `entryName`), an errno otherwise.
constexpr int faDirectory = 16;
int FindFileEntry(const std::string& path, int attributes, std::string& entryName);

// Last-modification time as seconds and nanoseconds since the epoch.
struct FileTime {
    std::int64_t Seconds = 0;
    std::int64_t Nanoseconds = 0;
};
bool GetFileTime(const std::string& path, FileTime& time) noexcept;
bool SetFileTime(const std::string& path, const FileTime& time) noexcept;

// What tells one state of a file from another without reading it: a file replaced (new inode),
// rewritten (size or times) or touched compares unequal.
struct TFileIdentity {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = -1;
    std::int64_t ModifiedNs = 0;
    std::int64_t ChangedNs = 0;
    bool operator==(const TFileIdentity&) const = default;
};
// The identity of the file at `path` (links followed); false when it cannot be looked at.
bool FileIdentityOf(const std::string& path, TFileIdentity& identity) noexcept;

} // namespace zd
