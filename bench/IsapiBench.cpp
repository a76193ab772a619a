// Requests per second of the quiz gateway served in-process through HttpExtensionProc of
// zdmail.so, next to the same request served by starting zdmail as a CGI program. Both run with
// the same number of client threads and the same zdmail.ini, with mail off (no allowed
// recipient: the handler refuses the mail, logs one line, and answers the page).
//
// Usage: IsapiBench <zdmail.so> <zdmail> [seconds] [threads]     (see bench/isapi_bench.sh)

#include "serverapi/isapi.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zd;

// The form every request posts. Its ScoreMessage decodes to "You scored 9", the text main checks
// each answer page for.
const std::string Body = "MailMarksTo=teacher%40school.test&zdStudentEmail=student%40school.test"
                         "&QuizName=Bench&Q1=yes&Q2=no&Q3=maybe&ScoreMessage=You+scored+9";

// One request's state. Ecb.ConnID points back to it so the callbacks below find its variables and
// output, and Body keeps alive the bytes that lpbData points at during the call.
struct Request {
    std::map<std::string, std::string> Variables;
    std::string Output;
    std::string Body;
    EXTENSION_CONTROL_BLOCK Ecb{};
};

BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    const auto& vars = static_cast<Request*>(conn)->Variables;
    const auto it = vars.find(name);
    // An unknown name, or a buffer without room for the value and its NUL, gives false and leaves
    // *size as it was. Otherwise the value is copied with its NUL, and *size counts the NUL.
    if (it == vars.end() || it->second.size() + 1 > *size) {
        return ISAPI_FALSE;
    }
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    *size = static_cast<DWORD>(it->second.size() + 1);
    return ISAPI_TRUE;
}

BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD) {
    // Every byte written, headers and page alike, is collected for Rate to search; the flags
    // argument is ignored.
    static_cast<Request*>(conn)->Output.append(static_cast<const char*>(buffer), *bytes);
    return ISAPI_TRUE;
}

// The whole body is already in lpbData (cbAvailable equals cbTotalBytes), so any further read
// finds nothing.
BOOL ReadClient(HCONN, LPVOID, LPDWORD size) {
    *size = 0;
    return ISAPI_TRUE;
}

// One quiz post through the extension; the answer page.
std::string ServeInProcess(DWORD (*extension)(EXTENSION_CONTROL_BLOCK*)) {
    Request r;
    r.Variables = {{"REQUEST_METHOD", "POST"},
                   {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                   {"SERVER_SOFTWARE", "bench"},
                   {"REMOTE_ADDR", "127.0.0.1"}};
    r.Body = Body;
    r.Ecb.cbSize = sizeof r.Ecb;
    r.Ecb.ConnID = &r;
    r.Ecb.cbTotalBytes = static_cast<DWORD>(r.Body.size());
    r.Ecb.cbAvailable = r.Ecb.cbTotalBytes;
    r.Ecb.lpbData = reinterpret_cast<LPBYTE>(r.Body.data());
    char empty[] = "";
    r.Ecb.lpszQueryString = empty;
    r.Ecb.lpszPathInfo = empty;
    r.Ecb.lpszPathTranslated = empty;
    r.Ecb.GetServerVariable = GetServerVariable;
    r.Ecb.WriteClient = WriteClient;
    r.Ecb.ReadClient = ReadClient;
    // The extension's return value is ignored; Rate judges the request by its output alone.
    extension(&r.Ecb);
    return r.Output;
}

// One quiz post to a new zdmail process; its standard output.
std::string ServeAsCgi(const std::string& program) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec so the child keeps no copy of the parent's ends. adddup2 gives
    // the child its stdin and stdout as fresh descriptors without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env = {"SERVER_SOFTWARE=bench",
                                    "GATEWAY_INTERFACE=CGI/1.1",
                                    "REQUEST_METHOD=POST",
                                    "CONTENT_TYPE=application/x-www-form-urlencoded",
                                    "CONTENT_LENGTH=" + std::to_string(Body.size()),
                                    "REMOTE_ADDR=127.0.0.1",
                                    "SCRIPT_NAME=/cgi-bin/zdmail"};
    // Passes on the log directory that main set. Apart from that, the child's environment holds
    // only the variables listed.
    if (const char* logDir = std::getenv("CGI_LOG_DIR")) {
        env.push_back(std::string("CGI_LOG_DIR=") + logDir);
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent closes the child's pipe ends before reading, so the output pipe reaches end of
    // file once the child exits.
    std::string output;
    if (rc == 0) {
        // The body, about 130 bytes, fits in the pipe's buffer, so one write returns without
        // waiting for the child to read. Closing in[1] after it marks the end of the body.
        if (::write(in[1], Body.data(), Body.size()) < 0) {
            output = "(write failed)";
        }
    }
    ::close(in[1]);
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Reading stops at end of file, at a read error, or after 5 seconds with nothing to read.
        if (::poll(&p, 1, 5000) <= 0) {
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (rc == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return output;
}

template <typename Serve>
double Rate(int threads, double seconds, Serve serve, const std::string& expected) {
    // Every thread starts requests until the deadline, and one begun just before it still finishes
    // and counts. Elapsed is taken after the joins, so 10,000 requests over 5.02 s give about
    // 1,992 per second. Wrong answers are counted in served as well.
    std::atomic<long> served{0};
    std::atomic<long> wrong{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                if (serve().find(expected) == std::string::npos) {
                    ++wrong;
                }
                ++served;
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wrong.load() != 0) {
        std::fprintf(stderr, "IsapiBench: %ld wrong answers\n", wrong.load());
    }
    return static_cast<double>(served.load()) / elapsed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: IsapiBench <zdmail.so> <zdmail> [seconds] [threads]\n");
        return 2;
    }
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 2;
    char pattern[] = "/tmp/zd-isapibench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    fs::copy_file(argv[1], dir / "zdmail.so");
    fs::copy_file(argv[2], dir / "zdmail");
    // Both programs are copied next to one zdmail.ini, so the in-process run and the CGI run use
    // the same settings.
    std::ofstream(dir / "zdmail.ini") << "[ServerSettings]\nSMTP=127.0.0.1\nRemotePort=1\n";
    ::setenv("CGI_LOG_DIR", dir.c_str(), 1);

    // CGI_LOG_DIR is set before the module is loaded and before any child is spawned, so both runs
    // see it. RTLD_NOW resolves every symbol at load time, which is also when the module's
    // start-up code runs.
    void* module = ::dlopen((dir / "zdmail.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "IsapiBench: %s\n", ::dlerror());
        return 1;
    }
    const auto extension =
        reinterpret_cast<DWORD (*)(EXTENSION_CONTROL_BLOCK*)>(::dlsym(module, "HttpExtensionProc"));
    const std::string expected = "You scored 9";
    const std::string program = (dir / "zdmail").string();

    // The two rates are measured one after the other, in-process first, with the same thread count
    // and duration.
    const double inProcess = Rate(
        threads, seconds, [&] { return ServeInProcess(extension); }, expected);
    const double cgi = Rate(
        threads, seconds, [&] { return ServeAsCgi(program); }, expected);
    std::printf("threads %d, %.1f s each\n", threads, seconds);
    std::printf("HttpExtensionProc in-process: %10.0f requests/s\n", inProcess);
    std::printf("zdmail as a CGI process:      %10.0f requests/s\n", cgi);
    std::printf("ratio:                        %10.1f x\n", inProcess / cgi);
    // The error code keeps a failed removal of the temporary directory from throwing.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
