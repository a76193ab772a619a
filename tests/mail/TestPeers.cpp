/*
 * Loopback peers for the mail tests. ScriptedPeer listens on a kernel-chosen port and serves one
 * client on its own thread, replying from a fixed script and recording every byte received. A pipe
 * lets the destructor wake the thread's polls, and Received joins the thread before returning the
 * record. SmtpSink spawns a Python aiosmtpd script that files each message into numbered files in
 * a temporary directory. It reads the listening port from the script's first output line, and
 * callers find finished messages through ".done" marker files.
 */
#include "TestPeers.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace zd::test {

namespace {

// Start-up and arrival waits: generous, so that a machine loaded by other work still passes;
// bounded, so that a fault still ends the test.
constexpr int PeerWaitMs = 60000;

// True only when poll reports the descriptor ready within the timeout; a timeout (0) or an error
// (-1) gives false.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed connection
// into an error return instead of a SIGPIPE. Any error or zero-byte send stops silently.
void SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// A '|' in a script entry splits it into pieces sent 30 ms apart, so the client sees a reply
// arrive in several reads. For example, "25|0 ok\r\n" sends "25", pauses, then sends "0 ok\r\n".
// When no bar is left, substr takes the rest.
void SendPieces(int fd, const std::string& entry) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = entry.find('|', start);
        SendAll(fd, entry.substr(start, bar - start));
        if (bar == std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        start = bar + 1;
    }
}

} // namespace

int ListenLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The port is closed on return and nothing holds it, so a connect to it is expected to be refused.
int UnusedLoopbackPort() {
    int port = 0;
    ::close(ListenLoopback(port));
    return port;
}

ScriptedPeer::ScriptedPeer(std::vector<std::string> script)
    : FScript(std::move(script)) {
    // Listening starts before the thread, so Port() is valid at once and an early connect waits in
    // the backlog until Serve accepts.
    FListen = ListenLoopback(FPort);
    if (::pipe2(FStop, O_CLOEXEC) != 0) {
        std::abort();
    }
    FThread = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    const char stop = 1;
    // One byte on the stop pipe ends any WaitForClient poll. The thread is joined before the
    // descriptors it polls are closed.
    [[maybe_unused]] const ssize_t written = ::write(FStop[1], &stop, 1);
    if (FThread.joinable()) {
        FThread.join();
    }
    ::close(FListen);
    ::close(FStop[0]);
    ::close(FStop[1]);
}

bool ScriptedPeer::WaitForClient(int fd) const {
    pollfd entries[2] = {{fd, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    // False on timeout or error, and also whenever the stop pipe is readable, even if the client
    // has data.
    return ::poll(entries, 2, PeerWaitMs) > 0 && entries[1].revents == 0;
}

// Blocks until Serve ends: the client hangs up, a "<close>" entry is reached, a stop is requested,
// or a wait lapses. FReceived is only read after that.
std::string ScriptedPeer::Received() {
    if (FThread.joinable()) {
        FThread.join();
    }
    return FReceived;
}

void ScriptedPeer::Serve() {
    if (!WaitForClient(FListen)) {
        return;
    }
    const int fd = ::accept(FListen, nullptr, nullptr);
    if (fd < 0) {
        return;
    }
    bool inData = false;
    std::size_t consumed = 0; // bytes of FReceived already answered
    for (std::size_t step = 0;; ++step) {
        // Past the script's end, each step is "<silent>": the peer keeps recording without
        // answering until the client hangs up or the wait lapses.
        const std::string entry = step < FScript.size() ? FScript[step] : "<silent>";
        if (entry == "<close>") {
            break;
        }
        if (entry != "<silent>") {
            SendPieces(fd, entry);
        }
        // After a reply starting with "354", the next unit awaited is the whole message up to CRLF
        // "." CRLF rather than one command line.
        inData = entry.rfind("354", 0) == 0;
        // Wait for the next complete command (or message), recording everything.
        const std::string end = inData ? "\r\n.\r\n" : "\r\n";
        std::size_t found = std::string::npos;
        // The search starts at consumed, so an answered command never matches again. Bytes beyond
        // the match stay in FReceived for the next step.
        while ((found = FReceived.find(end, consumed)) == std::string::npos) {
            char buffer[4096];
            if (!WaitForClient(fd)) {
                ::close(fd);
                return;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            FReceived.append(buffer, static_cast<std::size_t>(n));
        }
        consumed = found + end.size();
    }
    ::close(fd);
}

SmtpSink::SmtpSink() {
    char pattern[] = "/tmp/zd-smtp-sink-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return;
    }
    // On any failure below, FPort stays unset and FPid stays at its initial value, or is set to -1
    // if the spawn itself fails.
    FDir = pattern;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end; the script receives the directory
    // as its argument.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const std::string script = std::string(ZD_SOURCE_DIR) + "/tests/mail/smtp_sink.py";
    const std::string dir = FDir.string();
    // Debian's aiosmtpd is visible only to the system interpreter.
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir.c_str()), nullptr};
    const int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        FPid = -1;
        ::close(pipeFds[0]);
        return;
    }
    std::string line;
    // Reads until a newline arrives, end-of-file, or the wait lapses. atoi of an empty or
    // non-numeric line gives 0.
    while (line.find('\n') == std::string::npos && WaitReadable(pipeFds[0], PeerWaitMs)) {
        char buffer[64];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    FPort = std::atoi(line.c_str());
}

SmtpSink::~SmtpSink() {
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
    }
    if (!FDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
    }
}

bool SmtpSink::WaitForMessage(int n) const {
    // Markers are named "<n>.done"; the loop polls every 10 ms until the shared deadline.
    const auto marker = FDir / (std::to_string(n) + ".done");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PeerWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(marker)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Only ".done" files count, so a message whose files are still being written is not counted.
int SmtpSink::MessageCount() const {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FDir)) {
        count += entry.path().extension() == ".done" ? 1 : 0;
    }
    return count;
}

// For example, Read(3, "env") returns the contents of "3.env" in the sink's directory.
std::string SmtpSink::Read(int n, const std::string& suffix) const {
    return ReadWholeFile(FDir / (std::to_string(n) + "." + suffix));
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    // Binary mode keeps CRLF and NUL bytes unchanged. An empty or unopenable file gives an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace zd::test
