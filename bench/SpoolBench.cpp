// Quiz submissions per second through the gateway run as a CGI process, with the mail spool on a
// real file system (its syncs included) and with SpoolDir=none, measured in the same run in
// alternating rounds so that drift of a shared machine falls on both alike. The mail server is a
// minimal SMTP responder in this process on loopback, so that the gateway's own cost shows.
//
// Usage: SpoolBench <path of zdmail> [posts per round (200)] [rounds (5)]
// The gateway's directory is made below the working directory: run it from a directory on the
// file system to be measured (bench/spool_bench.sh uses the build directory).

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appends the text for the current errno, so the message is meaningful only right after a failing
// system call.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "SpoolBench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// send may accept only part of the text, so it loops until everything is sent. An error or a
// zero-byte send returns false.
bool SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Accepts every mail: one client at a time, replies as a server that takes everything.
class Responder {
public:
    // Binds loopback port 0 so the kernel picks a free port, then reads it back. The serving
    // thread starts last, once FListen and FPort are set.
    Responder() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(FListen, 64) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Fail("cannot listen on loopback");
        }
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // FStop is set first, then shutdown wakes a blocked accept so that it fails and Serve returns.
    // The thread is joined before the socket is closed, so it never uses a closed descriptor.
    ~Responder() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    // Counts complete messages received. It is atomic because the serving thread increments it
    // while main reads it.
    long Mails() const { return FMails; }

private:
    // Serves connections strictly one at a time; it returns when accept fails, as it does after
    // shutdown in the destructor.
    void Serve() {
        while (!FStop) {
            const int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            Converse(fd);
            ::close(fd);
        }
    }
    void Converse(int fd) {
        std::string in;
        bool inData = false;
        if (!SendAll(fd, "220 bench\r\n")) {
            return;
        }
        char buffer[16384];
        for (;;) {
            const std::string end = inData ? "\r\n.\r\n" : "\r\n";
            std::size_t at;
            while ((at = in.find(end)) == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return;
                }
                in.append(buffer, static_cast<std::size_t>(n));
            }
            // The whole line is compared, so only an exact "DATA" or "QUIT" changes state. Every
            // other command, and the end of a message, gets "250 ok".
            const std::string line = in.substr(0, at);
            in.erase(0, at + end.size());
            std::string reply = "250 ok\r\n";
            if (inData) {
                inData = false;
                // A mail counts only once its terminating CRLF.CRLF has arrived; the 250 reply
                // follows.
                ++FMails;
            } else if (line == "DATA") {
                inData = true;
                reply = "354 go\r\n";
            } else if (line == "QUIT") {
                SendAll(fd, "221 bye\r\n");
                return;
            }
            if (!SendAll(fd, reply)) {
                return;
            }
        }
    }

    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<long> FMails{0};
    std::thread FThread;
};

// Binds port 0 to get a port the kernel considers free, then closes it. Nothing listens there
// afterwards, so the gateway's connection to it is refused.
int UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("cannot bind on loopback");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

const std::string Body =
    "MailMarksTo=marks%40school.example&zdStudentEmail=ann%40pupils.example&QuizName=Planets"
    "&Q1=Mercury&Q2=Jupiter&Q3=Saturn&Q4=Uranus&ScoreMessage=You+scored+4+out+of+4.";

// One CGI run of the gateway with the quiz posted on its standard input.
void PostOnce(const std::string& program) {
    // Both pipe ends are close-on-exec. The dup2 onto descriptor 0 gives the child a copy without
    // that flag, so the child holds only the read end, and its output goes to /dev/null.
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        Fail("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string length = "CONTENT_LENGTH=" + std::to_string(Body.size());
    // A minimal CGI environment for a form POST. CONTENT_LENGTH equals the body's exact size, so
    // the gateway reads the whole body.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "SERVER_SOFTWARE=bench",
                                    "GATEWAY_INTERFACE=CGI/1.1",
                                    "REQUEST_METHOD=POST",
                                    "CONTENT_TYPE=application/x-www-form-urlencoded",
                                    length,
                                    "SCRIPT_NAME=/cgi-bin/zdmail"};
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn does no PATH search, so `program` must be a full path.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        Fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (::write(input[1], Body.data(), Body.size()) != static_cast<ssize_t>(Body.size())) {
        Fail("write to the gateway");
    }
    ::close(input[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any gateway run that does not exit with 0 ends the bench with 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "SpoolBench: the gateway failed (status %d)\n", status);
        std::exit(1);
    }
}

// Rewritten before each batch of posts, with CRLF line ends. It always points SMTP at loopback on
// `port`; SpoolDir=none is added only when the spool is to be off.
void WriteIni(const std::string& dir, int port, bool spool) {
    std::ofstream(dir + "/zdmail.ini", std::ios::binary)
        << "[ServerSettings]\r\nSMTP=127.0.0.1\r\nRemotePort=" << port
        << "\r\nAllowedRecipients=marks@school.example\r\nRateLimit=0\r\n"
        << (spool ? "" : "SpoolDir=none\r\n");
}

// Maps the statfs type number to a name for the printout; any other type is printed in hex, and a
// failed statfs gives "?".
std::string FileSystemOf(const std::string& dir) {
    struct statfs st {};
    if (::statfs(dir.c_str(), &st) != 0) {
        return "?";
    }
    switch (st.f_type) {
    case 0xEF53:
        return "ext2/3/4";
    case 0x01021994:
        return "tmpfs (no real sync!)";
    case 0x9123683E:
        return "btrfs";
    case 0x58465342:
        return "xfs";
    case 0x794c7630:
        return "overlayfs";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(st.f_type));
        return text;
    }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: SpoolBench <path of zdmail> [posts per round] [rounds]\n");
        return 2;
    }
    // The gateway is copied into the bench directory and runs from there, next to the zdmail.ini
    // that WriteIni writes.
    const std::string source = fs::absolute(argv[1]);
    const int posts = argc > 2 ? std::atoi(argv[2]) : 200;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    char pattern[] = "spool-bench.XXXXXX";
    if (!::mkdtemp(pattern)) {
        Fail("mkdtemp");
    }
    const std::string dir = fs::absolute(pattern);
    const std::string program = dir + "/zdmail";
    fs::copy_file(source, program);
    Responder responder;

    // A port on which nothing listens: the server is down and every mail stays in the spool.
    const int downPort = UnusedPort();

    std::printf("file system of the spool: %s (%s)\n", FileSystemOf(dir).c_str(), dir.c_str());
    std::printf("%d rounds x %d posts each way, alternating\n", rounds, posts);
    // Timed posts per mode per pass; with 200 posts and 5 rounds, each mode sends 1,000.
    const double total = static_cast<double>(posts) * rounds;
    bool ok = true;
    // Two passes: first with the responder's port, where mail is delivered, then with the dead
    // port, where delivery fails.
    for (const bool serverUp : {true, false}) {
        const int port = serverUp ? responder.Port() : downPort;
        double seconds[2] = {0, 0}; // [0] spool, [1] none
        // An untimed warm-up of each: page cache, dynamic loader, the spool's directories.
        for (const bool spool : {true, false}) {
            WriteIni(dir, port, spool);
            for (int i = 0; i < 20; ++i) {
                PostOnce(program);
            }
        }
        const long before = responder.Mails();
        for (int round = 0; round < rounds; ++round) {
            // Even rounds run the spool first and odd rounds run it second (round 0: on then off;
            // round 1: off then on), so order effects fall on both modes alike.
            for (const bool spool : {round % 2 == 0, round % 2 != 0}) {
                WriteIni(dir, port, spool);
                const auto start = Clock::now();
                for (int i = 0; i < posts; ++i) {
                    PostOnce(program);
                }
                // Index 0 collects the spool-on time and index 1 the spool-off time, summed over
                // all rounds.
                seconds[spool ? 0 : 1] +=
                    std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        const long mails = responder.Mails() - before;
        // Rate is posts divided by summed seconds; 1,000 posts in 2.5 s give 400 per second, 2.5
        // ms each.
        const double withSpool = total / seconds[0];
        const double withoutSpool = total / seconds[1];
        std::printf("%s\n", serverUp ? "mail server up (every mail delivered at once):"
                                     : "mail server down (every mail kept, its sync included):");
        std::printf("  spool on  (SpoolDir default): %8.1f submissions/s  %6.3f ms each\n",
                    withSpool, 1000.0 / withSpool);
        std::printf("  spool off (SpoolDir=none)   : %8.1f submissions/s  %6.3f ms each\n",
                    withoutSpool, 1000.0 / withoutSpool);
        // The spool's share of the time: 2.5 s with the spool and 2.0 s without gives 20%.
        std::printf("  the spool costs %.1f%% of a submission's time\n",
                    100.0 * (seconds[0] - seconds[1]) / seconds[0]);
        // With the server up, every timed post in both modes must arrive, which is 2 × total; with
        // it down, none may.
        const long wantMails = serverUp ? static_cast<long>(2 * total) : 0;
        if (mails != wantMails) {
            std::fprintf(stderr, "SpoolBench: expected %ld mails, %ld arrived\n", wantMails, mails);
            ok = false;
        }
    }
    // Counts files in Spool/new. The expected total + 20 is the timed spool-on posts plus the 20
    // warm-up spool-on posts of the server-down pass; the check thus also requires that the
    // server-up pass leaves nothing there.
    const std::size_t kept =
        static_cast<std::size_t>(std::distance(fs::directory_iterator(dir + "/Spool/new"), {}));
    if (kept != static_cast<std::size_t>(total) + 20) {
        std::fprintf(stderr, "SpoolBench: expected %zu mails kept, found %zu\n",
                     static_cast<std::size_t>(total) + 20, kept);
        ok = false;
    }
    // The bench directory, with its gateway copy and spool, is removed whether or not the checks
    // passed.
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
