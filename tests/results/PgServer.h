#pragma once
// A PostgreSQL 15 server of the test's own: initdb into a temporary folder, listening only on a
// Unix socket inside it (no TCP port), stopped and removed at the end. Never the system's service.
//
// PostgreSQL refuses to run as root: as root the folder is given to `nobody` and the server's
// programs run through `runuser -u nobody`. A guardian process holds one end of a pipe whose other
// end only this process has: when this process ends in any way (a crash included), the guardian
// stops the server and removes the folder, so that no server outlives its test.
//
// Authentication: "trust" for every role over the socket, except the role zdpass, which must give
// its password (PgPasswordRole / PgPassword), for the tests of password files.

#include <memory>
#include <string>
#include <vector>

namespace zd::test {

inline constexpr const char* PgPasswordRole = "zdpass";
inline constexpr const char* PgPassword = "s3cret-for-tests";

class TPgServer {
public:
    // The server of this test program, started on first use. When PostgreSQL is not installed the
    // result is null and `whyNot` says why (the caller skips, or fails in CI).
    static TPgServer* Shared(std::string& whyNot);

    ~TPgServer();
    TPgServer(const TPgServer&) = delete;
    TPgServer& operator=(const TPgServer&) = delete;

    // The folder holding the socket ("host=" of a conninfo).
    const std::string& SocketDir() const { return FDir; }
    // A key/value conninfo for `database` as the superuser zdtest (or as `user`).
    std::string Conninfo(const std::string& database, const std::string& user = "zdtest") const;
    // Creates a fresh, empty database and returns its name.
    std::string CreateDatabase();
    // Runs `sql` with psql in `database`; the output, or throws std::runtime_error.
    std::string Psql(const std::string& database, const std::string& sql) const;
    // Stops the server (fast shutdown) and starts it again: for the tests of a server that is down.
    void Stop();
    void Start();

private:
    TPgServer() = default;
    void Init();
    std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;

    std::string FDir;
    std::string FBin;
    bool FAsNobody = false;
    int FGuardPipe = -1;
    int FGuardian = -1;
    int FDatabases = 0;
};

// True when a missing component must fail the test rather than skip it (CI=true).
bool InCi();

} // namespace zd::test
