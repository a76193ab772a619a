#include "app/Paths.h"
#include "app/Spool.h"
#include "app/SpoolParts.h"
#include "platform/Directories.h"
#include "platform/Module.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>

namespace zd {

using spool_parts::SubPath;

namespace {

constexpr int ClaimRetryMs = 50;

std::atomic<std::uint64_t> NameCount{0};

// Host names become part of file names: only letters, digits, '-' survive.
std::string FileNameHost() {
    std::string host;
    if (!LocalHostName(host) || host.empty()) {
        host = "localhost";
    }
    for (char& c : host) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) {
            c = '_';
        }
    }
    return host;
}

// Ids begin with the time they were made ("<seconds>.M<microseconds>..."); anything else (a
// file an administrator put there) sorts after them, by name.
std::tuple<std::int64_t, std::int64_t, std::string> AgeKey(const std::string& id) {
    std::int64_t seconds = 0;
    std::int64_t micros = 0;
    int used = 0;
    if (std::sscanf(id.c_str(), "%ld.M%ld%n", &seconds, &micros, &used) == 2 && used > 0) {
        return {seconds, micros, id};
    }
    return {INT64_MAX, 0, id};
}

std::vector<std::string> SortedIds(const std::string& dir) {
    std::vector<std::string> ids = ListDirectory(dir);
    std::sort(ids.begin(), ids.end(),
              [](const std::string& a, const std::string& b) { return AgeKey(a) < AgeKey(b); });
    return ids;
}

// Writes `record` into tmp/<id>, synced when `sync`; the open, locked file is returned.
FileHandle WriteTmpFile(const std::string& dir, const std::string& id, const TSpoolRecord& record,
                        bool sync) {
    const std::string tmpPath = SubPath(dir, "tmp", id);
    // A leftover of a process that died while rewriting this very file is ours to replace.
    DeleteFile(tmpPath);
    FileHandle file = FileHandle::CreateNew(tmpPath, 0600, false);
    try {
        if (!TryLockFile(file)) {
            throw EInOutError("Cannot lock file " + tmpPath);
        }
        file.WriteAll(WriteSpoolRecord(record));
        if (sync) {
            SyncFile(file);
        }
    } catch (...) {
        DeleteFile(tmpPath);
        throw;
    }
    return file;
}

// Tests set it; Claim calls it between open and lock.
std::function<void(const std::string&)>& ClaimHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Tests set it; Keep and Sync call it first.
std::function<void(std::string_view)>& FaultHook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

void PlantedFault(std::string_view step) {
    if (FaultHook()) {
        FaultHook()(step);
    }
}

void CheckDirectory(const std::string& path, TSpoolOpen open) {
    const std::string made =
        open == TSpoolOpen::CreateMissing ? MakePrivateDirectory(path) : std::string();
    if (!made.empty()) {
        throw ESpoolError("spool directory " + path + " cannot be created: " + made);
    }
    const std::string fault = PrivateDirectoryFault(path);
    if (!fault.empty()) {
        throw ESpoolError("spool directory " + path + " " + fault);
    }
}

} // namespace

namespace spool_parts {

std::string SubPath(const std::string& dir, const char* sub, const std::string& id) {
    return dir + "/" + sub + (id.empty() ? "" : "/" + id);
}

} // namespace spool_parts

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string SpoolDirectory(const TQuizSettings& settings, const std::string& programDir) {
    return GatewayPathsFor(settings, programDir).SpoolDir;
}

// --- TSpoolClaim ---

TSpoolClaim::TSpoolClaim(const TSpool& spool, std::string id, FileHandle file)
    : FDir(spool.Dir())
    , FId(std::move(id))
    , FFile(std::move(file)) {}

std::string TSpoolClaim::NewPath() const {
    return SubPath(FDir, "new", FId);
}

TSpoolRecord TSpoolClaim::Read() {
    FFile.Seek(0, SEEK_SET);
    if (FFile.Size() > static_cast<std::int64_t>(SpoolMaxMessageBytes + 1024 * 1024)) {
        throw ESpoolFormatError("spool file: too large");
    }
    return ReadSpoolRecord(FFile.ReadAll());
}

void TSpoolClaim::Delete() {
    if (!DeleteFile(NewPath())) {
        throw EInOutError("Cannot delete file " + NewPath());
    }
    FFile.Close();
}

// The new text is written and locked before it takes the old one's place, so the claim never
// lapses: a flush that opens the name between the two sees a file that is still held.
void TSpoolClaim::Replace(const TSpoolRecord& record) {
    FileHandle replacement = WriteTmpFile(FDir, FId, record, true);
    RenamePath(SubPath(FDir, "tmp", FId), NewPath());
    FFile = std::move(replacement);
}

void TSpoolClaim::Sync() {
    PlantedFault("sync");
    SyncFile(FFile);
    SyncDirectory(SubPath(FDir, "new"));
}

void TSpoolClaim::Keep(const TSpoolRecord& record) {
    PlantedFault("keep");
    Replace(record);
    SyncDirectory(SubPath(FDir, "new"));
}

void TSpoolClaim::MoveToFailed(const TSpoolRecord& record) {
    Replace(record);
    RenamePath(NewPath(), SubPath(FDir, "failed", FId));
    SyncDirectory(SubPath(FDir, "failed"));
    SyncDirectory(SubPath(FDir, "new"));
    FFile.Close();
}

// --- TSpool ---

TSpool::TSpool(std::string dir, TSpoolOpen open)
    : FDir(std::move(dir)) {
    while (FDir.size() > 1 && FDir.back() == '/') {
        FDir.pop_back();
    }
    CheckDirectory(FDir, open);
    // Made inside a directory of the running user's own (checked above), so never as another.
    for (const char* sub : {"tmp", "new", "failed"}) {
        CheckDirectory(SubPath(FDir, sub), TSpoolOpen::CreateMissing);
    }
}

std::string TSpool::NewId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    char text[128];
    std::snprintf(text, sizeof text, "%lld.M%06lldP%lldQ%lluR%016llx",
                  static_cast<long long>(seconds.count()), static_cast<long long>(micros.count()),
                  static_cast<long long>(CurrentProcessId()),
                  static_cast<unsigned long long>(++NameCount),
                  static_cast<unsigned long long>(RandomBits()));
    return std::string(text) + "." + FileNameHost();
}

TSpoolClaim TSpool::Store(const TSpoolRecord& record, const std::string& givenId) {
    const std::string id = givenId.empty() ? NewId() : givenId;
    FileHandle file = WriteTmpFile(FDir, id, record, false);
    try {
        RenamePath(SubPath(FDir, "tmp", id), SubPath(FDir, "new", id));
    } catch (...) {
        DeleteFile(SubPath(FDir, "tmp", id));
        throw;
    }
    return TSpoolClaim(*this, id, std::move(file));
}

std::optional<TSpoolClaim> TSpool::Claim(const std::string& id, int waitMs) {
    const std::string path = SubPath(FDir, "new", id);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        FileHandle file;
        try {
            file = OpenNoFollow(path);
        } catch (const EFOpenError&) {
            return std::nullopt; // gone meanwhile, or not a plain file
        }
        if (ClaimHook()) {
            ClaimHook()(path);
        }
        if (TryLockFile(file)) {
            // Locked after the holder renamed or deleted it: not the file the name stands for
            // now; the holder's rewrite (if any) is what a fresh open finds.
            if (IsSameFile(file, path)) {
                return TSpoolClaim(*this, id, std::move(file));
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ClaimRetryMs));
    }
}

std::vector<std::string> TSpool::WaitingIds() const {
    return SortedIds(SubPath(FDir, "new"));
}

std::vector<std::string> TSpool::FailedIds() const {
    return SortedIds(SubPath(FDir, "failed"));
}

TSpoolRecord TSpool::ReadHeader(const char* sub, const std::string& id) const {
    constexpr std::size_t Block = 64 * 1024;
    FileHandle file = OpenNoFollow(SubPath(FDir, sub, id));
    std::string text;
    // Block by block until the header's end: a huge (or sparse) file costs what the header does.
    while (text.find("\n\n") == std::string::npos && text.size() < SpoolMaxHeaderBytes) {
        const std::size_t start = text.size();
        text.resize(start + Block);
        text.resize(start + file.ReadSome(text.data() + start, Block));
        if (text.size() < start + Block) {
            break; // end of file
        }
    }
    TSpoolSizes sizes;
    TSpoolRecord record = ReadSpoolHeader(text, sizes);
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    if (sizes.MessageBytes > SpoolMaxMessageBytes ||
        fileSize - sizes.HeaderBytes != sizes.MessageBytes) {
        throw ESpoolFormatError("spool file: the message is not " +
                                std::to_string(sizes.MessageBytes) + " bytes long");
    }
    return record;
}

void SetSpoolClaimHook(std::function<void(const std::string&)> hook) {
    ClaimHook() = std::move(hook);
}

void SetSpoolFaultHook(std::function<void(std::string_view step)> hook) {
    FaultHook() = std::move(hook);
}

} // namespace zd
