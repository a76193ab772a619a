#pragma once
// The hand-over between a short-lived CGI process (an instance) and the resident server of the
// same program: the queue file of 268-byte records, the server's presence lock, and the routines
// both CGI engines use on them. The two engines differ only in the points TQueueTraits lists;
// what an engine hands over (a request file, a data file) is the engine's business, so these
// routines take the record's name as an argument and know no engine.
//
// Every access to the queue opens it with an exclusive lock and closes it again; that lock is the
// only one on the queue between the processes, and every read-modify-write happens inside one
// such open. The presence lock tells whether a server lives: it is held for the server's whole
// life, so a busy server is never taken for a dead one.

#include "cgi/CgiQueueRecord.h"
#include "platform/Files.h"

#include <cstdint>
#include <string>

namespace zd {

enum class TQueueKind : std::uint8_t { StdCgi, WinCgi };

// What sets the two engines' hand-overs apart.
struct TQueueTraits {
    TQueueKind Kind;
    int PollIntervalMs;        // the server's poll
    FileAccess RegisterAccess; // how an instance opens the queue to append
    bool HasRequestFiles;      // request file written by the instance, response file relayed
    int StalePauseMs;          // pause after deleting an abandoned queue at start-up
    int StartAttempts;         // registrations tried with a server the instance started
    int StartPauseMs;          // ... and the pause before each
    bool StartsWithServerArg;  // the started server gets "START_SERVER"
    bool LogsAbortedServer;    // a vanished server writes "CGI server aborted"
};
const TQueueTraits& QueueTraits(TQueueKind kind) noexcept;

// The kind of a record: a standard CGI record's name ends in its first "_REQ".
TQueueKind RecordKind(const QueueRecord& record) noexcept;

// The state of an instance's request as it waits. The first five keep the values the queue's
// readers have always used.
enum class TRequestStatus : std::uint8_t {
    Pending = 0,     // registered, not yet claimed
    Claimed = 1,     // a server serves it
    Served = 2,      // the record is gone from the queue it was registered in
    NoServer = 3,    // there is no queue file
    Unreachable = 4, // the queue stayed locked (an abandoned one, older than 30 s, is deleted)
    Replaced = 5,    // the record is gone, but so is the server it was registered with
};

// One per thread that takes part in the hand-over.
class TServerData {
public:
    TServerData() = default;
    // Deletes the queue file when this thread's process created it.
    ~TServerData();
    TServerData(const TServerData&) = delete;
    TServerData& operator=(const TServerData&) = delete;

    bool OwnsQueue = false;
    // The queue file this process created (what the destructor deletes).
    std::string QueueFile;
    // The name of the record this instance registered (the path exactly as written).
    std::string RequestName;
    // The server the record was registered with (its process id): a record that is gone while
    // another server (or none) holds the presence lock may never have been served.
    std::string Server;
};

// Where a program keeps its hand-over files when not in Temp below its directory (its run folder);
// set before it serves.
void SetHandOverDirectory(std::string dir);
// Base path of the hand-over files: the hand-over directory, by default Temp below the program's
// directory (created owner-only when missing; the program's directory itself when Temp cannot be
// created) + "/" + the program's file name. Empty when that directory belongs to another user or
// others may write to it: whoever can write there could feed the server requests, so no hand-over
// happens.
std::string ServerFileBase();
// ServerFileBase() + "_S"; empty when there is no base.
std::string QueueFilePath();

// ---- the server's presence: a lock held for its whole life, which instances look for ----

// How a process fared taking the presence lock.
enum class TPresenceLock : std::uint8_t {
    Untried, // not asked yet
    Refused, // another server holds it, or there is no hand-over directory
    Held,    // this process holds it for its life
};

// The presence lock file: ServerFileBase() + "_S.lock".
std::string PresenceLockPath();
// A resident server of this program holds its presence lock, has finished setting up and serves
// requests of `kind`.
bool ServerPresent(TQueueKind kind);
// A resident server of this program holds its presence lock (set up or not): it lives.
bool ServerAlive();
// The process id of the server that holds the presence lock; empty when none does.
std::string ServerIdentity();
// Takes this process's presence lock (once; later calls give the first answer).
TPresenceLock TakePresenceLock();
// Why this process cannot be the resident server (TakePresenceLock refused), in words to act on:
// the folder of the server's files is not the running user's alone (with the runuser line for
// the user it belongs to), or another server runs (with its process id).
std::string ServerStartRefusal();
// Says ServerStartRefusal() on standard error and ends the process with exit code 1.
[[noreturn]] void RefuseServerStart();
// The server is set up for `kind`: instances of that kind may now register. Idempotent.
void MarkServerReady(TQueueKind kind);

// ---- the queue ----

// The server's start: replaces any queue file by a new empty one that this process owns; logs
// "Can not create file <path>" when that fails. Standard CGI then deletes leftover hand-over
// files that no waiting instance holds.
void StartServerQueue(TServerData& data, TQueueKind kind);

// The instance's registration of `name` (a request file or a data file, written beforehand):
// appends a pending record and wakes the server. False when there is no queue, no resident
// server of `kind` is present, the name would not fit a record (longer than 255 bytes), or the
// queue stayed busy; the instance then serves the request itself.
bool RegisterRequest(TServerData& data, TQueueKind kind, const std::string& name);

// The state of the instance's record.
TRequestStatus RequestStatus(const TServerData& data);

// The first pending record of `kind`, claimed (State 1, written back). Records of the other kind
// are passed over: only a server of that kind may take them. False when there is none or no
// queue; an idle queue has its modification time set to now.
bool ClaimNextRequest(TQueueKind kind, QueueRecord& record);

// Removes every record named `name`, keeping the others in order (those appended meanwhile
// included: the read and the rewrite are one exclusive open), then wakes the waiting instance.
// Standard CGI also deletes the request file `name`.
void CompleteRequest(TQueueKind kind, const std::string& name);

// Deletes every leftover file of standard CGI hand-overs (ServerFileBase() + "_C_*"): those
// older than an instance's longest wait that no waiting instance holds.
void DeleteLeftovers();

// Whether the queue file's modification time lies more than 30 s back.
bool IsAbandoned(const FileTime& modified) noexcept;

// The address of the wake-up call for the instance that registered `name`.
std::string InstanceWakeKey(const std::string& name);

} // namespace zd
