#pragma once
// Loopback peers for the mail tests: a scripted raw SMTP peer in a thread, and the aiosmtpd sink
// process. Every wait is bounded.

#include <atomic>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zd::test {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
int ListenLoopback(int& port);
// A loopback port on which nothing listens.
int UnusedLoopbackPort();

// Answers one client from a script and records every byte it receives. Script entry 0 is the
// greeting; each later entry answers the next command (a line, or after "354" the whole message
// through "\r\n.\r\n"). Within an entry, "|" splits the text into separate sends 30 ms apart.
// The entry "<close>" closes the connection, "<silent>" answers nothing and waits for the client
// to go away.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<std::string> script);
    ~ScriptedPeer();
    int Port() const { return FPort; }
    // Waits (bounded) for the conversation to end, then returns what the client sent.
    std::string Received();

private:
    void Serve();
    // Waits for `fd` to be readable: false on the time-out or once the peer is being destroyed.
    bool WaitForClient(int fd) const;
    int FListen = -1;
    // Written by the destructor, so that a peer no client reached does not hold the test for the
    // whole (generous) wait.
    int FStop[2] = {-1, -1};
    int FPort = 0;
    std::vector<std::string> FScript;
    std::string FReceived;
    std::thread FThread;
};

// The aiosmtpd sink (tests/mail/smtp_sink.py) in its own process, killed by pid at the end.
class SmtpSink {
public:
    SmtpSink();
    ~SmtpSink();
    bool Started() const { return FPort > 0; }
    int Port() const { return FPort; }
    const std::filesystem::path& Dir() const { return FDir; }
    // Waits (bounded) for message `n` (from 1) to be stored; false when it never comes.
    bool WaitForMessage(int n) const;
    int MessageCount() const;
    std::string Read(int n, const std::string& suffix) const;

private:
    pid_t FPid = -1;
    int FPort = 0;
    std::filesystem::path FDir;
};

std::string ReadWholeFile(const std::filesystem::path& path);

} // namespace zd::test
