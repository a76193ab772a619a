#include "cgi/CgiQueue.h"

#include "engine/HttpEng.h"
#include "platform/Directories.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "platform/Users.h"
#include "platform/WakeSocket.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace zd {

namespace {

constexpr TQueueTraits StdTraits{
    TQueueKind::StdCgi, 50, FileAccess::ReadWrite, true, 300, 6, 500, true, true};
constexpr TQueueTraits WinTraits{
    TQueueKind::WinCgi, 60, FileAccess::Append, false, 0, 21, 200, false, false};

constexpr int QueueOpenAttempts = 11;
constexpr int RegisterPauseMs = 50;
constexpr int StatusPauseMs = 100;
constexpr int ClaimPauseMs = 100;
constexpr int CompletePauseMs = 100;
constexpr int NewQueuePauseMs = 200;
constexpr std::int64_t AbandonedSeconds = 30;
// An instance waits three minutes at most; a hand-over file older than that is nobody's.
constexpr std::int64_t LeftoverSeconds = 200;
// How often a busy queue is tried again within the patience of its attempts.
constexpr auto LockRetryGap = std::chrono::milliseconds(2);
// A starting server waits this long for instances that are only looking at its lock.
constexpr int PresenceAttempts = 100;
constexpr auto PresenceGap = std::chrono::milliseconds(10);
// The presence lock file: the server's process id, then the kinds it serves.
constexpr char StdCgiMark = 'S';
constexpr char WinCgiMark = 'W';

FileHandle PresenceLock;
TPresenceLock PresenceResult = TPresenceLock::Untried;
std::string ReadyKinds;

void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

char KindMark(TQueueKind kind) noexcept {
    return kind == TQueueKind::StdCgi ? StdCgiMark : WinCgiMark;
}

// The patience of `attempts` tries with `pauseMs` after each failure, spent trying the lock every
// few milliseconds: a holder that lets go is noticed at once instead of after a whole pause.
// Empty when the file is missing or stays locked.
FileHandle OpenQueueExclusive(const std::string& path, FileAccess access, int pauseMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(QueueOpenAttempts * pauseMs);
    for (;;) {
        if (!FileExists(path)) {
            return {};
        }
        FileHandle file = FileHandle::TryOpenExclusive(path, access);
        if (file.IsOpen()) {
            return file;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(LockRetryGap);
    }
}

std::string ReadWhole(FileHandle& file) {
    file.Seek(0, SEEK_SET);
    return file.ReadAll();
}

FileHandle OpenOrEmpty(const std::string& path) noexcept {
    try {
        return FileHandle::Open(path, FileAccess::Read);
    } catch (const Exception&) {
        return {};
    }
}

// The presence lock's contents when another process holds it; nothing when no one does.
std::optional<std::string> PresenceHeldElsewhere() {
    const std::string path = PresenceLockPath();
    if (path.empty()) {
        return std::nullopt;
    }
    FileHandle lock = OpenOrEmpty(path);
    if (!lock.IsOpen() || lock.TryLock(false)) {
        return std::nullopt; // no one holds it exclusively: no server
    }
    try {
        return lock.ReadAll();
    } catch (const Exception&) {
        return std::string();
    }
}

// A record appended after a torn one would be read at the wrong offset, and so would every one
// after it: a registration that broke off half-way is cut before the next is appended.
std::int64_t CutTornRecord(FileHandle& file) {
    const std::int64_t end = file.Seek(0, SEEK_END);
    const std::int64_t whole = end - end % static_cast<std::int64_t>(QueueRecordSize);
    if (whole != end) {
        file.Truncate(whole);
        file.Seek(whole, SEEK_SET);
    }
    return whole;
}

// A hand-over file a waiting instance may still need: its request file, which it holds with a
// shared lock while it waits, or any file younger than the longest wait of an instance (a
// response the instance has not relayed yet among them).
bool MayBeWaitedFor(const std::string& path) {
    FileTime modified;
    if (GetFileTime(path, modified) &&
        modified.Seconds >= static_cast<std::int64_t>(std::time(nullptr)) - LeftoverSeconds) {
        return true;
    }
    FileHandle file = OpenOrEmpty(path);
    return file.IsOpen() && !file.TryLock(true);
}

} // namespace

const TQueueTraits& QueueTraits(TQueueKind kind) noexcept {
    return kind == TQueueKind::StdCgi ? StdTraits : WinTraits;
}

TQueueKind RecordKind(const QueueRecord& record) noexcept {
    return IsStdCgiRecordName(record.Name) ? TQueueKind::StdCgi : TQueueKind::WinCgi;
}

TServerData::~TServerData() {
    if (OwnsQueue && !QueueFile.empty()) {
        DeleteFile(QueueFile);
    }
}

namespace {

// Set once before the process serves; empty: <program dir>/Temp.
std::string& HandOverDirectory() {
    static std::string dir;
    return dir;
}

} // namespace

void SetHandOverDirectory(std::string dir) {
    HandOverDirectory() = std::move(dir);
}

namespace {

// The folder of the queue and the presence lock: the one the program set, else Temp/ beside it.
std::string HandOverFolder() {
    return HandOverDirectory().empty() ? ExtractFileDir(GetModulePath()) + "/Temp"
                                       : HandOverDirectory();
}

} // namespace

std::string ServerFileBase() {
    const std::string modulePath = GetModulePath();
    const std::string programDir = ExtractFileDir(modulePath);
    const std::string name = ExtractFileName(modulePath);
    const std::string temp = HandOverFolder();
    if (!DirectoryExists(temp)) {
        CreateDir(temp, 0700);
    }
    if (IsPrivateDirectory(temp)) {
        return temp + "/" + name;
    }
    if (!DirectoryExists(temp) && IsPrivateDirectory(programDir)) {
        return programDir + "/" + name;
    }
    return {};
}

std::string QueueFilePath() {
    const std::string base = ServerFileBase();
    return base.empty() ? base : base + "_S";
}

std::string PresenceLockPath() {
    const std::string base = ServerFileBase();
    return base.empty() ? base : base + "_S.lock";
}

bool ServerPresent(TQueueKind kind) {
    if (PresenceLock.IsOpen()) {
        return ReadyKinds.find(KindMark(kind)) != std::string::npos;
    }
    const std::optional<std::string> contents = PresenceHeldElsewhere();
    if (!contents) {
        return false;
    }
    // The server writes its id and kinds once it is set up.
    const std::size_t lineEnd = contents->find('\n');
    return lineEnd != std::string::npos &&
           contents->find(KindMark(kind), lineEnd) != std::string::npos;
}

std::string ServerIdentity() {
    if (PresenceLock.IsOpen()) {
        return std::to_string(CurrentProcessId());
    }
    const std::optional<std::string> contents = PresenceHeldElsewhere();
    return contents ? contents->substr(0, contents->find('\n')) : std::string();
}

bool ServerAlive() {
    return PresenceLock.IsOpen() || PresenceHeldElsewhere().has_value();
}

TPresenceLock TakePresenceLock() {
    if (PresenceResult != TPresenceLock::Untried) {
        return PresenceResult;
    }
    PresenceResult = TPresenceLock::Refused;
    const std::string path = PresenceLockPath();
    if (path.empty()) {
        return PresenceResult;
    }
    for (int attempt = 0; attempt < PresenceAttempts; ++attempt) {
        try {
            PresenceLock = FileHandle::CreateExclusive(path, 0600);
            PresenceResult = TPresenceLock::Held;
            return PresenceResult;
        } catch (const Exception&) {
            std::this_thread::sleep_for(PresenceGap);
        }
    }
    return PresenceResult;
}

std::string ServerStartRefusal() {
    const std::string modulePath = GetModulePath();
    const std::string temp = HandOverFolder();
    if (ServerFileBase().empty()) {
        std::string why = "its folder " + temp + " " +
                          (PathEntryExists(temp) ? PrivateDirectoryFault(temp)
                                                 : std::string("cannot be created")) +
                          ", and the server's queue must be the running user's alone";
        const TPathOwner owner = PathOwner(temp);
        if (owner.Exists && owner.Owner != EffectiveUserName()) {
            why +=
                ": run it as " + owner.Owner + ": runuser -u " + owner.Owner + " -- " + modulePath;
        }
        return why;
    }
    if (const std::optional<std::string> contents = PresenceHeldElsewhere()) {
        const std::string id = contents->substr(0, contents->find('\n'));
        return id.empty() ? "another resident server is starting"
                          : "another resident server runs (process " + id +
                                "): only one runs at a time; stop it with kill " + id;
    }
    return "its presence lock " + PresenceLockPath() + " cannot be taken";
}

void RefuseServerStart() {
    // Run by hand, the person who started it reads standard error; started by an instance, it
    // goes to /dev/null.
    WriteStandardError(ExtractFileName(GetModulePath()) +
                       ": no resident server started: " + ServerStartRefusal() + "\n");
    throw TProcessEnd{1};
}

void MarkServerReady(TQueueKind kind) {
    if (!PresenceLock.IsOpen() || ReadyKinds.find(KindMark(kind)) != std::string::npos) {
        return;
    }
    try {
        const std::string kinds = ReadyKinds + KindMark(kind);
        const std::string contents = std::to_string(CurrentProcessId()) + "\n" + kinds + "\n";
        PresenceLock.Seek(0, SEEK_SET);
        PresenceLock.WriteAll(contents);
        PresenceLock.Truncate(static_cast<std::int64_t>(contents.size()));
        ReadyKinds = kinds;
    } catch (const Exception& e) {
        WriteLogLine("CgiQueue: cannot mark the server ready: " + e.Message());
    }
}

bool IsAbandoned(const FileTime& modified) noexcept {
    return modified.Seconds < static_cast<std::int64_t>(std::time(nullptr)) - AbandonedSeconds;
}

std::string InstanceWakeKey(const std::string& name) {
    return QueueFilePath() + "\n" + name;
}

void StartServerQueue(TServerData& data, TQueueKind kind) {
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        WriteLogLine("CgiQueue: no hand-over directory: " + HandOverFolder() +
                     " must belong to this user and be writable by no one else");
        return;
    }
    try {
        if (FileExists(queue)) {
            DeleteFile(queue);
            Pause(NewQueuePauseMs);
        }
        // An instance that starts a server may make the queue meanwhile: it is emptied, as new.
        FileHandle file = FileHandle::CreateNew(queue, 0600, true);
        data.OwnsQueue = true;
        data.QueueFile = queue;
        file.TouchNow();
    } catch (const Exception&) {
        WriteLogLine("Can not create file " + queue);
    }
    if (QueueTraits(kind).HasRequestFiles) {
        DeleteLeftovers();
    }
}

bool RegisterRequest(TServerData& data, TQueueKind kind, const std::string& name) {
    const std::string queue = QueueFilePath();
    if (queue.empty() || name.empty() || name.size() > QueueNameMax || !FileExists(queue) ||
        !ServerPresent(kind)) {
        return false;
    }
    data.OwnsQueue = false;
    FileHandle file = OpenQueueExclusive(queue, QueueTraits(kind).RegisterAccess, RegisterPauseMs);
    if (!file.IsOpen()) {
        return false;
    }
    try {
        QueueRecord record;
        record.State = static_cast<std::uint8_t>(TQueueState::Pending);
        record.Posted = Now();
        record.Name = name;
        CutTornRecord(file);
        file.WriteAll(EncodeQueueRecord(record));
        file.TouchNow();
        data.Server = ServerIdentity();
    } catch (const Exception& e) {
        WriteLogLine("CgiQueue: cannot register " + name + ": " + e.Message());
        return false;
    }
    data.RequestName = name;
    file.Close();
    TWakeSocket::Send(queue);
    return true;
}

TRequestStatus RequestStatus(const TServerData& data) {
    const std::string queue = QueueFilePath();
    FileTime modified;
    if (queue.empty() || !GetFileTime(queue, modified)) {
        return TRequestStatus::NoServer;
    }
    FileHandle file = OpenQueueExclusive(queue, FileAccess::Read, StatusPauseMs);
    if (file.IsOpen()) {
        try {
            for (const QueueRecord& record : DecodeQueueRecords(ReadWhole(file))) {
                if (record.Name == data.RequestName) {
                    return static_cast<TRequestStatus>(record.State);
                }
            }
            // A server that starts makes its queue anew: the record is gone unserved.
            const bool sameServer = data.Server.empty() || ServerIdentity() == data.Server;
            return sameServer ? TRequestStatus::Served : TRequestStatus::Replaced;
        } catch (const Exception&) {
            // An unreadable queue counts as an unreachable one.
        }
    }
    if (!GetFileTime(queue, modified)) {
        return TRequestStatus::NoServer;
    }
    // A living server's queue is busy, not abandoned.
    if (IsAbandoned(modified) && !ServerAlive()) {
        DeleteFile(queue);
    }
    return TRequestStatus::Unreachable;
}

bool ClaimNextRequest(TQueueKind kind, QueueRecord& record) {
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        return false;
    }
    FileHandle file = OpenQueueExclusive(queue, FileAccess::ReadWrite, ClaimPauseMs);
    if (!file.IsOpen()) {
        return false;
    }
    const std::vector<QueueRecord> records = DecodeQueueRecords(ReadWhole(file));
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].State != static_cast<std::uint8_t>(TQueueState::Pending) ||
            RecordKind(records[i]) != kind) {
            continue;
        }
        record = records[i];
        record.State = static_cast<std::uint8_t>(TQueueState::Claimed);
        file.Seek(static_cast<std::int64_t>(i * QueueRecordSize), SEEK_SET);
        const char state = static_cast<char>(record.State);
        file.WriteAll(&state, 1);
        return true;
    }
    file.TouchNow();
    return false;
}

void CompleteRequest(TQueueKind kind, const std::string& name) {
    const std::string queue = QueueFilePath();
    if (queue.empty() || !FileExists(queue)) {
        return;
    }
    FileHandle file = OpenQueueExclusive(queue, FileAccess::ReadWrite, CompletePauseMs);
    if (file.IsOpen()) {
        try {
            // The records are copied as read, reserved bytes included; only whole records stay.
            const std::string bytes = ReadWhole(file);
            std::string kept;
            kept.reserve(bytes.size());
            for (std::size_t at = 0; bytes.size() - at >= QueueRecordSize; at += QueueRecordSize) {
                const std::string_view raw(bytes.data() + at, QueueRecordSize);
                if (DecodeQueueRecord(raw).Name != name) {
                    kept.append(raw);
                }
            }
            file.Seek(0, SEEK_SET);
            file.WriteAll(kept);
            file.Truncate(static_cast<std::int64_t>(kept.size()));
            file.TouchNow();
        } catch (const Exception& e) {
            WriteLogLine("CgiQueue: cannot complete " + name + ": " + e.Message());
        }
        file.Close();
    }
    if (QueueTraits(kind).HasRequestFiles) {
        DeleteFile(name);
    }
    TWakeSocket::Send(InstanceWakeKey(name));
}

void DeleteLeftovers() {
    const std::string base = ServerFileBase();
    if (base.empty()) {
        return;
    }
    const std::string dir = ExtractFileDir(base);
    const std::string prefix = ExtractFileName(base) + "_C_";
    try {
        for (const std::string& entry : ListDirectory(dir)) {
            const std::string path = dir + "/" + entry;
            if (entry.starts_with(prefix) && !MayBeWaitedFor(path)) {
                DeleteFile(path);
            }
        }
    } catch (const Exception& e) {
        WriteLogLine("CgiQueue: cannot clear leftovers in " + dir + ": " + e.Message());
    }
}

} // namespace zd
