#pragma once
// The hand-over files between a short-lived CGI process (an instance) and the resident server of
// the same program: the queue file of 268-byte records, the request and response files of a
// standard CGI request, and the routines both CGI engines use on them. The two engines differ
// only in the points TQueueTraits lists.
//
// Every access to the queue opens it with an exclusive lock and closes it again; that lock is the
// only one between the processes, and every read-modify-write happens inside one such open.

#include "cgi/CgiQueueRecord.h"
#include "platform/Files.h"

#include <cstdint>
#include <string>

namespace zd {

enum class TQueueKind : std::uint8_t { StdCgi, WinCgi };

// What sets the two engines' copies of the hand-over apart.
struct TQueueTraits {
    TQueueKind Kind;
    int PollIntervalMs;        // the server's poll
    FileAccess RegisterAccess; // how an instance opens the queue to append
    bool HasRequestFiles;      // request file written by the instance, response file relayed
    int StalePauseMs;          // pause after deleting an abandoned queue at start-up
    int StartAttempts;         // registrations tried with a server the instance started
    int StartPauseMs;          // ... and the pause before each
    bool StartsWithServerArg;  // the started server gets "START_SERVER"
    bool LogsAbortedServer;    // status 3 or 4 writes "CGI server aborted"
};
const TQueueTraits& QueueTraits(TQueueKind kind) noexcept;

// The kind of a record: a standard CGI record's name ends in its first "_REQ".
TQueueKind RecordKind(const QueueRecord& record) noexcept;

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
};

// Base path of the hand-over files: the directory Temp below the program's directory (created
// owner-only when missing; the program's directory itself when Temp cannot be created) + "/" +
// the program's file name. Empty when that directory belongs to another user or others may
// write to it: whoever can write there could feed the server requests, so no hand-over happens.
std::string ServerFileBase();
// ServerFileBase() + "_S"; empty when there is no base.
std::string QueueFilePath();

// The server's start: replaces any queue file by a new empty one that this process owns; logs
// "Can not create file <path>" when that fails. Standard CGI then deletes leftover hand-over
// files.
void StartServerQueue(TServerData& data, TQueueKind kind);

// The instance's registration: appends a pending record for its request (standard CGI: after
// writing the request file) and wakes the server. False when there is no queue, no resident
// server holds its presence lock, the name would not fit a record (longer than 255 bytes), or
// the queue stayed busy; the instance then serves the request itself.
bool RegisterRequest(TServerData& data, TQueueKind kind);

// Writes the calling thread's request file (environment block, the marker line, an empty line,
// CONTENT_LENGTH bytes of the body from CgiInput) under a name no other request uses and sets
// RequestId and RequestFileName. False when no file could be created; a failure while writing is
// logged and the file is kept as far as it got.
bool WriteRequestFile();

// The state of the instance's record: 0 pending, 1 claimed, 2 served (gone), 3 no queue file, 4
// queue unreachable (an abandoned queue, older than 30 s, is then deleted).
std::uint8_t RequestStatus(TServerData& data);

// The first pending record: claimed (State 1, written back) when it is of `kind`, returned
// unclaimed (State 0) otherwise. False when there is none or no queue; an idle queue has its
// modification time set to now.
bool ClaimNextRequest(TQueueKind kind, QueueRecord& record);

// Removes every record named `name`, keeping the others in order (those appended meanwhile
// included: the read and the rewrite are one exclusive open), then wakes the waiting instance.
// Standard CGI also deletes the request file `name` and drops the request's environment.
void CompleteRequest(TServerData& data, TQueueKind kind, const std::string& name);

// Deletes every leftover file of standard CGI hand-overs (ServerFileBase() + "_C_*").
void DeleteLeftovers();

// Whether the queue file's modification time lies more than 30 s back.
bool IsAbandoned(const FileTime& modified) noexcept;

// The address of the wake-up call for the instance that registered `name`.
std::string InstanceWakeKey(const std::string& name);

} // namespace zd
