#pragma once
// Directories that only their owner may touch, durable renames, and non-blocking file claims: the
// file-system services that a queue of files shared by processes needs.

#include "platform/Files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zd {

// Why `path` must not be trusted as a private directory of the running user: "" when it is a
// real directory (not a symbolic link), owned by the effective user and writable by nobody else;
// otherwise a short text such as "is a symbolic link" or "is writable by others (mode 0777)".
std::string PrivateDirectoryFault(const std::string& path);

// Creates `path` with mode 0700 unless it exists. "" on success (or when it exists), the
// system's reason otherwise.
std::string MakePrivateDirectory(const std::string& path);

// Names of the entries of `path` that are neither "." nor "..", nor start with a dot, in no
// particular order. Throws EInOutError with the path and the system's reason.
std::vector<std::string> ListDirectory(const std::string& path);

// rename(2): replaces `to` atomically. Throws EInOutError naming both paths and the reason.
void RenamePath(const std::string& from, const std::string& to);

// Flushes the file's data and metadata to the disk. Throws EInOutError.
void SyncFile(const FileHandle& file);
// Flushes a directory's entries (after a rename or create in it) to the disk. Throws EInOutError.
void SyncDirectory(const std::string& path);

// Opens an existing file for reading without following a symbolic link. Throws EFOpenError.
FileHandle OpenNoFollow(const std::string& path);
// Takes an exclusive lock on the open file without waiting: false when another holder has it.
// The lock is released when the last descriptor of the open file is closed.
bool TryLockFile(const FileHandle& file) noexcept;
// True when `path` names the very file that `file` has open (same device and inode), i.e. the
// file was neither renamed away nor deleted since it was opened.
bool IsSameFile(const FileHandle& file, const std::string& path) noexcept;

// The process id, and 64 bits from the system's random source (never fails: falls back to a
// mix of clock and address bits when the source is unavailable).
std::int64_t CurrentProcessId() noexcept;
std::uint64_t RandomBits() noexcept;

} // namespace zd
