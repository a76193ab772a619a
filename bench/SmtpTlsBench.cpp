// Mails per second with STARTTLS and AUTH PLAIN, one connection (and one full handshake) per mail:
// TSmtpSendMail and msmtp sending the same mail to the same loopback sink, in the same run. The
// sink speaks STARTTLS with a certificate made here by the openssl command (P-256, signed by a CA
// made alongside), so both clients verify the chain and the name "localhost".
// Usage: SmtpTlsBench [mails] [msmtp-mails]

#include "mail/HSmtp.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to the spawned client, so it runs with this process's PATH and environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Prints the reason and ends the process with 1; it never returns.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "SmtpTlsBench: %s\n", what.c_str());
    std::exit(1);
}

// A line-oriented peer over a plain socket or, after STARTTLS, a TLS session.
struct Peer {
    // The connection's socket; it stays the same across the switch to TLS.
    int Fd;
    // Null until STARTTLS; once set, every read and write goes through the TLS session on Fd.
    SSL* Ssl = nullptr;
    // Bytes received but not yet consumed. It is kept across calls, so data after one terminator
    // is still there for the next read.
    std::string In;

    // Send errors are ignored; MSG_NOSIGNAL keeps a closed client from raising SIGPIPE on the
    // plain path.
    void Send(const char* text) {
        const int length = static_cast<int>(std::strlen(text));
        if (Ssl != nullptr) {
            SSL_write(Ssl, text, length);
        } else {
            ::send(Fd, text, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        }
    }
    // Reads through `end`; false when the client went away.
    bool ReadThrough(const std::string& end, std::string& item) {
        // On success, `item` holds the text before the terminator, and the terminator itself is
        // dropped from the buffer.
        std::size_t at;
        while ((at = In.find(end)) == std::string::npos) {
            char buffer[16384];
            // SSL_read and recv both give 0 or less on close or error, and both end the read with
            // false.
            const long n = Ssl != nullptr ? SSL_read(Ssl, buffer, sizeof buffer)
                                          : ::recv(Fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            In.append(buffer, static_cast<std::size_t>(n));
        }
        item = In.substr(0, at);
        In.erase(0, at + end.size());
        return true;
    }
};

// Serves one SMTP session until QUIT, a failed handshake or a lost client, then frees any TLS
// session and closes the socket.
void ServeOne(SSL_CTX* ctx, int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Peer peer{fd, nullptr, {}};
    peer.Send("220 sink ESMTP\r\n");
    std::string line;
    while (peer.ReadThrough("\r\n", line)) {
        const std::string verb = line.substr(0, 4);
        if (verb == "EHLO") {
            // Before TLS, EHLO offers STARTTLS and AUTH PLAIN; after TLS, it offers AUTH PLAIN
            // LOGIN and no longer lists STARTTLS.
            peer.Send(peer.Ssl != nullptr ? "250-sink\r\n250 AUTH PLAIN LOGIN\r\n"
                                          : "250-sink\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
        } else if (verb == "STAR") {
            peer.Send("220 go ahead\r\n");
            peer.Ssl = SSL_new(ctx);
            SSL_set_fd(peer.Ssl, fd);
            if (SSL_accept(peer.Ssl) != 1) {
                break;
            }
        } else if (verb == "AUTH") {
            // Any AUTH line is answered with success; credentials are not read or checked.
            peer.Send("235 2.7.0 ok\r\n");
        } else if (verb == "DATA") {
            peer.Send("354 go\r\n");
            std::string message;
            // The message body is read through CRLF.CRLF and discarded; a client that leaves
            // mid-message ends the session.
            if (!peer.ReadThrough("\r\n.\r\n", message)) {
                break;
            }
            peer.Send("250 queued\r\n");
        } else if (verb == "QUIT") {
            peer.Send("221 bye\r\n");
            break;
        } else {
            peer.Send("250 ok\r\n");
        }
    }
    if (peer.Ssl != nullptr) {
        SSL_shutdown(peer.Ssl);
        SSL_free(peer.Ssl);
    }
    ::close(fd);
}

// Expects server.pem and server.key in `dir`, so MakeCertificates must run first. The TLS context
// is shared by every session the thread serves, and it is never freed.
int StartSink(const std::string& dir, int& port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        Fail("sink certificate not loaded");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("sink socket");
    }
    port = ntohs(address.sin_port);
    // One detached thread accepts and serves clients one at a time, each with a full handshake,
    // until accept fails.
    std::thread([fd, ctx] {
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            ServeOne(ctx, client);
        }
    }).detach();
    return fd;
}

// std::system runs the command through the shell; any status other than 0 ends the bench.
void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        Fail("failed: " + command);
    }
}

// Makes a self-signed CA, then a server key and signing request for CN=localhost. The CA signs
// that request with subjectAltName DNS:localhost, valid for two days. -nodes leaves the keys
// unencrypted so the sink loads them without a passphrase; errors from openssl are discarded and
// only the exit status counts.
void MakeCertificates(const std::string& dir) {
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("cd " + dir + " && openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=bench CA' 2>/dev/null && openssl req " +
        key + " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && " +
        "printf 'subjectAltName=DNS:localhost\\n' > san.ext && openssl x509 -req -in server.csr " +
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem " +
        "2>/dev/null");
}

const char* const Body[] = {"QuizName: Fractions 3", "zdStudentEmail: ann@example.org",
                            "Score: 17/20", "ScoreMessage: Well done"};

// Connects to "localhost" rather than the address, so the name matches the certificate. The CA
// file lets the client verify the sink's chain, and each mail does its own handshake and AUTH.
double BenchOurs(int port, const std::string& caFile, int mails) {
    zd::TSmtpSendMail mail(nullptr);
    mail.SetRemoteHost("localhost");
    mail.SetRemotePort(std::to_string(port));
    mail.SetTls(zd::TTlsMode::StartTls);
    mail.SetCAFile(caFile);
    mail.SetUser("quiz");
    mail.SetPassword("bench-password");
    mail.SetMailFrom("ann@example.org");
    mail.SetMailTo("teacher@example.org");
    mail.SetMailSubject("Fractions 3");
    mail.SetMailBody({std::begin(Body), std::end(Body)});
    const auto start = Clock::now();
    for (int i = 0; i < mails; ++i) {
        if (!mail.SendMail(180)) {
            Fail("send " + std::to_string(i) + " failed: " + mail.LastReply());
        }
    }
    return mails / std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the message once to a file in `dir`; the final cleanup of `dir` removes it.
double BenchMsmtp(int port, const std::string& dir, int mails) {
    const std::string path = dir + "/message.txt";
    std::string message = "From: <ann@example.org>\r\nTo: <teacher@example.org>\r\n"
                          "Subject: Fractions 3 \r\nMime-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n";
    for (const char* line : Body) {
        message += std::string(line) + "\r\n";
    }
    // O_TRUNC empties any earlier message file first; O_CLOEXEC closes this descriptor in the
    // children, which read the message only through the copy on standard input.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 ||
        ::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
        Fail("message file");
    }
    const std::string portArg = "--port=" + std::to_string(port);
    // Trusts the same CA the sink's certificate was signed by, so this client verifies the same
    // chain as TSmtpSendMail.
    const std::string trustArg = "--tls-trust-file=" + dir + "/ca.pem";
    // --passwordeval has the client run "echo bench-password" to get the password, the same one
    // TSmtpSendMail sends. --file=/dev/null keeps any user configuration out.
    const char* argv[] = {"msmtp",
                          "--file=/dev/null",
                          "--host=localhost",
                          portArg.c_str(),
                          "--tls=on",
                          "--tls-starttls=on",
                          trustArg.c_str(),
                          "--auth=plain",
                          "--user=quiz",
                          "--passwordeval=echo bench-password",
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
        // Each mail is a new process, with its own TLS start-up and handshake, waited for before
        // the next one starts.
        if (::posix_spawnp(&pid, "msmtp", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            Fail("cannot start msmtp");
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Fail("msmtp failed (status " + std::to_string(status) + ")");
        }
    }
    const double rate = mails / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return rate;
}

} // namespace

int main(int argc, char** argv) {
    const int mails = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int msmtpMails = argc > 2 ? std::atoi(argv[2]) : 200;
    // mkdtemp replaces the X's and creates the directory with owner-only access; it holds the
    // certificates, keys and message file.
    char pattern[] = "/tmp/zd-smtptls-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        Fail("no temporary directory");
    }
    const std::string dir = pattern;
    MakeCertificates(dir);
    int port = 0;
    StartSink(dir, port);
    // Twenty untimed sends first, so loading the TLS library and first-use costs stay out of the
    // timed run.
    BenchOurs(port, dir + "/ca.pem", 20); // warm-up, and libssl loaded
    const double ours = BenchOurs(port, dir + "/ca.pem", mails);
    const double theirs = BenchMsmtp(port, dir, msmtpMails);
    std::printf("TSmtpSendMail STARTTLS+AUTH: %8.1f mails/s (%d mails, one connection each)\n",
                ours, mails);
    std::printf("msmtp STARTTLS+AUTH:         %8.1f mails/s (%d mails, one process each)\n", theirs,
                msmtpMails);
    std::printf("ratio:                       %8.2f\n", ours / theirs);
    // Removes the certificates, keys and message file; a run ended by Fail leaves the directory
    // behind.
    Run("rm -rf " + dir);
    return 0;
}
