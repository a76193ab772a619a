#include "cgi/CgiQueue.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiServer.h"
#include "cgi/CgiWEng.h"
#include "engine/HttpEng.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"
#include "platform/WakeSocket.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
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
// How often a busy queue is tried again within the patience of its attempts.
constexpr auto LockRetryGap = std::chrono::milliseconds(2);
// Request ids are drawn until one names no request or response file still in use.
constexpr int RequestIdDraws = 64;
constexpr std::string_view DebugMarkerLine = "VESPER_CGI_DEBUG=true\r\n";
constexpr std::size_t BodyBlock = 64 * 1024;

void Pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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

std::string RandomRequestId() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> below65535(0, 65534);
    std::array<char, 8> id{};
    std::snprintf(id.data(), id.size(), "%04X", static_cast<unsigned>(below65535(generator)));
    return id.data();
}

std::string RequestFileNameFor(const std::string& base, const std::string& id) {
    return base + "_C_" + id + "_REQ";
}

// A fresh request file under an id that neither a waiting request nor an unrelayed response
// uses: two instances drawing the same id must not write into each other's files.
FileHandle CreateRequestFile(const std::string& base, std::string& id, std::string& path) {
    for (int draw = 0; draw < RequestIdDraws; ++draw) {
        id = RandomRequestId();
        path = RequestFileNameFor(base, id);
        if (FileExists(ResponseFileName(path))) {
            continue;
        }
        try {
            return FileHandle::CreateNew(path, 0600, false);
        } catch (const EFCreateError&) {
            // Taken meanwhile (or not creatable: the next draw fails the same way, and ends it).
        }
    }
    return {};
}

std::string EnvironmentBlock() {
    std::string block;
    for (const std::string& entry : EnvironmentEntries()) {
        block.append(entry).append("\r\n");
    }
    block.append(DebugMarkerLine).append("\r\n");
    return block;
}

void CopyBody(FileHandle& file) {
    const std::int32_t length = StrToIntDef(GetEnvVar("CONTENT_LENGTH"), 0);
    TStdHandleStream* input = ThreadCgiStdState().CgiInput.get();
    if (length <= 0 || !input) {
        return;
    }
    std::string block(BodyBlock, '\0');
    auto left = static_cast<std::size_t>(length);
    while (left > 0) {
        const std::size_t want = std::min(left, block.size());
        const std::size_t got = input->Read(block.data(), want);
        file.WriteAll(block.data(), got);
        if (got < want) {
            break; // the client sent less than it announced
        }
        left -= got;
    }
}

// The name of the instance's request, once its transfer is in place.
std::string PrepareRequestName(TQueueKind kind) {
    if (kind == TQueueKind::WinCgi) {
        return WinCgiRequestState().WinCgiDataFile;
    }
    CgiStdRequestState& state = ThreadCgiStdState();
    if (!state.RequestFileWritten && !WriteRequestFile()) {
        return {};
    }
    return state.RequestFileName;
}

bool MayRegister(TQueueKind kind) {
    if (kind == TQueueKind::StdCgi &&
        (GetEnvVar("SERVER_SOFTWARE").empty() || IsWindowsCgiVersion())) {
        return false;
    }
    const std::string queue = QueueFilePath();
    return !queue.empty() && FileExists(queue) && ServerPresent();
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

std::string ServerFileBase() {
    const std::string modulePath = GetModulePath();
    const std::string programDir = ExtractFileDir(modulePath);
    const std::string name = ExtractFileName(modulePath);
    const std::string temp = programDir + "/Temp";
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

bool IsAbandoned(const FileTime& modified) noexcept {
    return modified.Seconds < static_cast<std::int64_t>(std::time(nullptr)) - AbandonedSeconds;
}

std::string InstanceWakeKey(const std::string& name) {
    return QueueFilePath() + "\n" + name;
}

void StartServerQueue(TServerData& data, TQueueKind kind) {
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        WriteLogLine("CgiQueue: no hand-over directory: " + ExtractFileDir(GetModulePath()) +
                     "/Temp must belong to this user and be writable by no one else");
        return;
    }
    try {
        if (FileExists(queue)) {
            DeleteFile(queue);
            Pause(NewQueuePauseMs);
        }
        FileHandle file = FileHandle::CreateNew(queue, 0600, false);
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

bool WriteRequestFile() {
    CgiStdRequestState& state = ThreadCgiStdState();
    const std::string base = ServerFileBase();
    if (base.empty()) {
        return false;
    }
    std::string id;
    std::string path;
    FileHandle file = CreateRequestFile(base, id, path);
    if (!file.IsOpen()) {
        return false;
    }
    state.RequestId = id;
    state.RequestFileName = path;
    state.RequestFileWritten = true;
    try {
        const std::string block = EnvironmentBlock();
        file.WriteAll(block);
        state.RequestBodyOffset = static_cast<std::int64_t>(block.size());
        CopyBody(file);
    } catch (const Exception& e) {
        WriteLogLine(e.Message());
    }
    return true;
}

bool RegisterRequest(TServerData& data, TQueueKind kind) {
    if (!MayRegister(kind)) {
        return false;
    }
    const std::string queue = QueueFilePath();
    // The longest name a record holds; checked before anything is written.
    if (kind == TQueueKind::StdCgi &&
        RequestFileNameFor(ServerFileBase(), "0000").size() > QueueNameMax) {
        return false;
    }
    const std::string name = PrepareRequestName(kind);
    if (name.empty() || name.size() > QueueNameMax) {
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
        const std::int64_t end = file.Seek(0, SEEK_END);
        // A torn record left by a failed write would shift every later one.
        const std::int64_t whole = end - end % static_cast<std::int64_t>(QueueRecordSize);
        if (whole != end) {
            file.Truncate(whole);
            file.Seek(whole, SEEK_SET);
        }
        file.WriteAll(EncodeQueueRecord(record));
        file.TouchNow();
    } catch (const Exception& e) {
        WriteLogLine("CgiQueue: cannot register " + name + ": " + e.Message());
        return false;
    }
    data.RequestName = name;
    file.Close();
    TWakeSocket::Send(queue);
    return true;
}

std::uint8_t RequestStatus(TServerData& data) {
    const std::string queue = QueueFilePath();
    FileTime modified;
    if (queue.empty() || !GetFileTime(queue, modified)) {
        return 3;
    }
    FileHandle file = OpenQueueExclusive(queue, FileAccess::Read, StatusPauseMs);
    if (file.IsOpen()) {
        try {
            for (const QueueRecord& record : DecodeQueueRecords(ReadWhole(file))) {
                if (record.Name == data.RequestName) {
                    return record.State;
                }
            }
            return 2;
        } catch (const Exception&) {
            // An unreadable queue counts as an unreachable one.
        }
    }
    if (!GetFileTime(queue, modified)) {
        return 3;
    }
    if (IsAbandoned(modified)) {
        DeleteFile(queue);
    }
    return 4;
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
        if (records[i].State != static_cast<std::uint8_t>(TQueueState::Pending)) {
            continue;
        }
        record = records[i];
        if (RecordKind(record) == kind) {
            record.State = static_cast<std::uint8_t>(TQueueState::Claimed);
            file.Seek(static_cast<std::int64_t>(i * QueueRecordSize), SEEK_SET);
            const char state = static_cast<char>(record.State);
            file.WriteAll(&state, 1);
        }
        return true;
    }
    file.TouchNow();
    return false;
}

void CompleteRequest(TServerData& /*data*/, TQueueKind kind, const std::string& name) {
    if (kind == TQueueKind::StdCgi) {
        ThreadCgiStdState().CgiEnvironment.reset();
    }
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
    std::string entry;
    while (FindFileEntry(base + "_C_*", 0, entry) == 0) {
        if (!DeleteFile(dir + "/" + entry)) {
            break;
        }
    }
}

} // namespace zd
