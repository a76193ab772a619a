/*
 * Starts a private PostgreSQL server for the tests and runs its command-line programs. Run forks
 * and execs a program with its output caught in an unnamed temporary file, and RunChecked turns a
 * nonzero status into std::runtime_error carrying that output. Shared builds the one server on its
 * first call: Init makes the folder, forks the guardian, runs initdb, writes the settings, starts
 * the server and creates the password role. Psql, Start and Stop then reuse that folder. The
 * object sits in a function-local static, so its destructor runs at program exit and hands the
 * cleanup to the guardian.
 */
#include "PgServer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace zd::test {

namespace {

constexpr const char* PgBin = "/usr/lib/postgresql/15/bin";

struct TRun {
    int Status = -1;
    std::string Output;
};

// Runs `argv` (no shell), its output and errors collected, and waits for it.
TRun Run(const std::vector<std::string>& argv) {
    char outPath[] = "/tmp/zdpg-out-XXXXXX";
    // mkstemp creates the file and unlink removes its name at once. The open descriptor keeps it
    // readable, and nothing is left in /tmp after close.
    const int out = ::mkstemp(outPath);
    if (out < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::unlink(outPath);
    const pid_t pid = ::fork();
    // In the child, output and errors both go to the file, and input comes from /dev/null, so a
    // program that reads input sees end of file instead of waiting.
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Exit code 127 marks a failed execv, and the reason is written into the caught output.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    TRun run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal reports 128 plus the signal number, e.g. 137 for signal 9, so
    // it still counts as a failure.
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::lseek(out, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
        run.Output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out);
    return run;
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

TRun RunChecked(const std::vector<std::string>& argv) {
    TRun run = Run(argv);
    if (run.Status != 0) {
        throw std::runtime_error(Joined(argv) + " failed (" + std::to_string(run.Status) +
                                 "): " + run.Output);
    }
    return run;
}

std::unique_ptr<TPgServer>& SharedServer() {
    static std::unique_ptr<TPgServer> server;
    return server;
}

} // namespace

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

TPgServer* TPgServer::Shared(std::string& whyNot) {
    std::unique_ptr<TPgServer>& server = SharedServer();
    // If Init throws, made is destroyed and its destructor lets the guardian clean up. server
    // stays null and the next call tries again.
    if (!server) {
        if (!std::filesystem::exists(std::string(PgBin) + "/initdb")) {
            whyNot = std::string("PostgreSQL 15 is not installed (no ") + PgBin + "/initdb)";
            return nullptr;
        }
        std::unique_ptr<TPgServer> made(new TPgServer());
        made->Init();
        server = std::move(made);
    }
    return server.get();
}

std::vector<std::string> TPgServer::AsServerUser(std::vector<std::string> argv) const {
    if (!FAsNobody) {
        return argv;
    }
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    return argv;
}

void TPgServer::Init() {
    FBin = PgBin;
    char dir[] = "/tmp/zdpg-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    FDir = dir;
    FAsNobody = ::geteuid() == 0;
    if (FAsNobody) {
        const passwd* nobody = ::getpwnam("nobody");
        // mkdtemp makes the folder mode 0700 for root, so nobody must own it to create the data
        // folder and the socket inside.
        if (nobody == nullptr || ::chown(dir, nobody->pw_uid, nobody->pw_gid) != 0) {
            throw std::runtime_error("cannot give " + FDir + " to nobody");
        }
    }
    // The guardian: stops the server and removes the folder once this process is gone.
    int fds[2];
    // O_CLOEXEC keeps the write end out of every program started through execv, the server
    // included. A copy held by one of them would keep the guardian from ever seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::vector<std::string> stop =
        AsServerUser({FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "immediate", "-w", "stop"});
    const pid_t guardian = ::fork();
    if (guardian == 0) {
        ::close(fds[1]);
        ::setsid(); // a signal sent to the test's group leaves the guardian to clean up
        char byte = 0;
        // Nothing is ever written to the pipe, so read returns only when every write end is
        // closed. The loop repeats only when a signal interrupts the read.
        while (::read(fds[0], &byte, 1) != 0 && errno == EINTR) {
        }
        // postmaster.pid exists only while the server runs, so no stop is tried after Stop or a
        // failed start. Immediate mode does not wait for clients.
        if (std::filesystem::exists(FDir + "/data/postmaster.pid")) {
            Run(stop);
        }
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
        ::_exit(0);
    }
    ::close(fds[0]);
    FGuardPipe = fds[1];
    FGuardian = guardian;

    RunChecked(AsServerUser({FBin + "/initdb", "-D", FDir + "/data", "-U", "zdtest", "--auth=trust",
                             "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"}));
    {
        std::ofstream conf(FDir + "/data/postgresql.conf", std::ios::app);
        // The settings are appended, and later settings override earlier ones. The empty listen
        // list turns off TCP, so port only names the socket file in FDir.
        conf << "listen_addresses = ''\n"
             << "unix_socket_directories = '" << FDir << "'\n"
             << "port = 5432\n"
             << "fsync = off\n"
             << "max_connections = 60\n";
        std::ofstream hba(FDir + "/data/pg_hba.conf", std::ios::trunc);
        // pg_hba.conf is read from the top and the first matching line applies, so the password
        // line must come before the catch-all trust line.
        hba << "local all " << PgPasswordRole << " scram-sha-256\n"
            << "local all all trust\n";
    }
    Start();
    Psql("postgres",
         std::string("CREATE ROLE ") + PgPasswordRole + " LOGIN PASSWORD '" + PgPassword + "'");
}

TPgServer::~TPgServer() {
    // FGuardPipe is negative only if Init failed before the pipe existed. Waiting for the guardian
    // makes the cleanup finish before this process goes on.
    if (FGuardPipe >= 0) {
        ::close(FGuardPipe); // the guardian stops the server and removes the folder
        int status = 0;
        while (::waitpid(FGuardian, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void TPgServer::Start() {
    RunChecked(AsServerUser({FBin + "/pg_ctl", "-D", FDir + "/data", "-l", FDir + "/server.log",
                             "-w", "-t", "60", "start"}));
}

void TPgServer::Stop() {
    RunChecked(AsServerUser({FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "fast", "-w", "stop"}));
}

std::string TPgServer::Conninfo(const std::string& database, const std::string& user) const {
    // A host value that is a directory makes libpq connect through the Unix socket inside it.
    return "host=" + FDir + " port=5432 user=" + user + " dbname=" + database;
}

std::string TPgServer::CreateDatabase() {
    // The counter gives zdtest1, zdtest2 and so on, unique within this server. Each database
    // belongs to the password role.
    const std::string name = "zdtest" + std::to_string(++FDatabases);
    Psql("postgres", "CREATE DATABASE " + name + " OWNER " + PgPasswordRole);
    return name;
}

std::string TPgServer::Psql(const std::string& database, const std::string& sql) const {
    // psql runs as zdtest over the socket, not through AsServerUser. -X skips startup files, -A
    // and -t print bare rows, and ON_ERROR_STOP makes a failed statement exit nonzero, so
    // RunChecked throws.
    return RunChecked({FBin + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", FDir,
                       "-p", "5432", "-U", "zdtest", "-d", database, "-c", sql})
        .Output;
}

} // namespace zd::test
