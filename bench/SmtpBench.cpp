// Mails per second, one connection per mail: TSmtpSendMail against a minimal loopback sink, and
// msmtp sending the same mail to the same sink, side by side.
// Usage: SmtpBench [mails] [msmtp-mails]

#include "mail/HSmtp.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Answers every command at once; reads the message through "\r\n.\r\n". Blocking I/O on its
// own thread: it has nothing else to do.
void ServeOne(int fd) {
    // TCP_NODELAY sends each short reply at once instead of holding it back to merge with later
    // data.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE and ending the
    // bench; the result of send is ignored.
    auto reply = [fd](const char* text) { ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); };
    reply("220 sink\r\n");
    std::string in;
    bool inData = false;
    char buffer[16384];
    for (;;) {
        // Outside DATA a command ends at CRLF. Inside DATA the message ends at CRLF.CRLF, and the
        // single 250 reply follows the whole message.
        const std::string end = inData ? "\r\n.\r\n" : "\r\n";
        std::size_t at;
        while ((at = in.find(end)) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        // Only the first four characters choose the reply, so "DATA" and "QUIT" match whatever
        // follows them; every other command, EHLO included, gets 250.
        const std::string command = in.substr(0, 4);
        // Bytes after the terminator stay in `in`, so commands a client sends ahead are answered
        // in order.
        in.erase(0, at + end.size());
        if (inData) {
            inData = false;
            reply("250 queued\r\n");
        } else if (command == "DATA") {
            inData = true;
            reply("354 go\r\n");
        } else if (command == "QUIT") {
            reply("221 bye\r\n");
            ::close(fd);
            return;
        } else {
            reply("250 ok\r\n");
        }
    }
}

// Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back into
// `port`. Any failure ends the process with 1.
int StartSink(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("SmtpBench: sink");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    // One detached thread serves clients strictly one after another, while the backlog of 128
    // holds waiting connections. The loop ends only when accept fails.
    std::thread([fd] {
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            ServeOne(client);
        }
    }).detach();
    return fd;
}

const char* const Body[] = {"QuizName: Fractions 3", "zdStudentEmail: ann@example.org",
                            "Score: 17/20", "ScoreMessage: Well done"};

// Returns mails per second: the count divided by elapsed seconds, so 3,000 mails in 1.5 s give
// 2,000. The same configured object sends every mail, each over a new connection. A failed send
// prints the last reply and ends the process with 1.
double BenchOurs(int port, int mails) {
    zd::TSmtpSendMail mail(nullptr);
    mail.SetRemoteHost("127.0.0.1");
    mail.SetRemotePort(std::to_string(port));
    mail.SetMailFrom("ann@example.org");
    mail.SetMailTo("teacher@example.org");
    mail.SetMailSubject("Fractions 3");
    mail.SetMailBody({std::begin(Body), std::end(Body)});
    const auto start = Clock::now();
    for (int i = 0; i < mails; ++i) {
        if (!mail.SendMail(180)) {
            std::fprintf(stderr, "SmtpBench: send %d failed: %s\n", i, mail.LastReply().c_str());
            std::exit(1);
        }
    }
    return mails / std::chrono::duration<double>(Clock::now() - start).count();
}

double BenchMsmtp(int port, int mails) {
    // mkstemp replaces the X's with a unique name and creates the file. The message is written to
    // it once and rewound before each run of the client.
    char path[] = "/tmp/zd-smtp-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    // The message the client reads from standard input: headers, a blank line, then the same body
    // lines the other client sends, each ended by CRLF.
    std::string message = "From: <ann@example.org>\r\nTo: <teacher@example.org>\r\n"
                          "Subject: Fractions 3 \r\nMime-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n";
    for (const char* line : Body) {
        message += std::string(line) + "\r\n";
    }
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
        std::exit(1);
    }
    const std::string portArg = "--port=" + std::to_string(port);
    // --file=/dev/null gives an empty configuration, so only these options apply. Authentication
    // and TLS are off to match the plain sink.
    const char* argv[] = {"msmtp",
                          "--file=/dev/null",
                          "--host=127.0.0.1",
                          portArg.c_str(),
                          "--auth=off",
                          "--tls=off",
                          "--domain=localhost",
                          "--from=ann@example.org",
                          "--",
                          "teacher@example.org",
                          nullptr};
    const auto start = Clock::now();
    for (int i = 0; i < mails; ++i) {
        ::lseek(fd, 0, SEEK_SET);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
        pid_t pid = 0;
        // posix_spawnp looks the program up through PATH. Each mail is a separate process, which
        // is waited for before the next one starts, so the rate includes process start-up.
        if (::posix_spawnp(&pid, "msmtp", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            std::fprintf(stderr, "SmtpBench: cannot start msmtp\n");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "SmtpBench: msmtp failed (status %d)\n", status);
            std::exit(1);
        }
    }
    const double rate = mails / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path);
    return rate;
}

} // namespace

int main(int argc, char** argv) {
    const int mails = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int msmtpMails = argc > 2 ? std::atoi(argv[2]) : 300;
    int port = 0;
    StartSink(port);
    // Fifty untimed sends first, so the timed run starts with warm caches and an open sink.
    BenchOurs(port, 50); // warm-up
    const double ours = BenchOurs(port, mails);
    const double theirs = BenchMsmtp(port, msmtpMails);
    std::printf("TSmtpSendMail: %8.1f mails/s (%d mails, one connection each)\n", ours, mails);
    std::printf("msmtp:         %8.1f mails/s (%d mails, one process each)\n", theirs, msmtpMails);
    // Above 1 means TSmtpSendMail sent more mails per second than the external client.
    std::printf("ratio:         %8.2f\n", ours / theirs);
    return 0;
}
