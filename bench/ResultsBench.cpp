// The results store's two promises of speed: importing 10,000 record files (one flush after a
// busy day of a CGI site) within a second, and an export of 100,000 rows (query, then CSV and
// JSON) within two. Each is run three times; the figures are printed with the load average, which
// tells how much of the machine the run had.
//
// Usage: ResultsBench [sqlite | postgres CONNINFO] [records (10000)] [rows (100000)]
// SQLite works in a folder made below the working directory (run it on the file system to be
// measured); PostgreSQL in the database CONNINFO names, which must be empty.

#include "results/Importer.h"
#include "results/ResultsCsv.h"
#include "results/ResultsJson.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Base for every record's Received time and the leading number of its id. Record n is stamped T0 +
// n, so times and ids grow with n and never repeat across rounds.
constexpr std::int64_t T0 = 1765756800;

// A quiz of twenty questions, as a school sends it.
zd::TResultRecord Submission(int n) {
    zd::TResultRecord r;
    // Holds the id: T0 + n, then n modulo 1,000,000 padded to six digits, then n itself. For
    // example, n = 42 gives "<T0+42>.M000042P42Q1R00ff.bench".
    char id[64];
    std::snprintf(id, sizeof id, "%lld.M%06dP%dQ1R00ff.bench", static_cast<long long>(T0 + n),
                  n % 1000000, n);
    r.Id = id;
    r.Received = T0 + n;
    r.Quiz = "Planets week " + std::to_string(n % 7);
    r.Student = "pupil" + std::to_string(n) + "@pupils.example";
    r.Recipients = {"teacher" + std::to_string(n % 30) + "@school.example"};
    // Every fiftieth record (n = 0, 50, 100, ...) is Waiting and the rest are Delivered, so both
    // outcomes are stored.
    r.Outcome = n % 50 == 0 ? zd::TResultOutcome::Waiting : zd::TResultOutcome::Delivered;
    r.Reason = "250 2.0.0 Ok: queued";
    // Three header fields plus twenty answers give 23 fields per record. The answer to question q
    // of record n is (n + q) mod 4; for example, n = 5 and q = 1 give "answer 2".
    r.Fields = {
        {"QuizName", *r.Quiz}, {"zdStudentEmail", *r.Student}, {"MailMarksTo", r.Recipients[0]}};
    for (int q = 1; q <= 20; ++q) {
        r.Fields.push_back({"Q" + std::to_string(q), "answer " + std::to_string((n + q) % 4)});
    }
    return r;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The processor time this process has used: on a machine shared with other work the wall clock
// counts their time too, this does not.
double CpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The vectors are taken by value because they are sorted here. "Best" is the smallest time and
// "median" the middle element after sorting: runs of 0.9, 0.7 and 0.8 s print best 0.7 and median
// 0.8. The limit is only printed, not checked.
void Report(const char* what, std::vector<double> seconds, std::vector<double> cpu, double limit) {
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-36s wall best %.3f s, median %.3f s; cpu median %.3f s (limit %.1f s)  "
                "load average %s\n",
                what, seconds.front(), seconds[seconds.size() / 2], cpu[cpu.size() / 2], limit,
                LoadAverage().c_str());
}

} // namespace

int main(int argc, char** argv) {
    const std::string side = argc > 1 ? argv[1] : "sqlite";
    int arg = 2;
    zd::TResultsDatabase database;
    // The working folder is wiped before the run and again at the end; a run that returns 1 leaves
    // it in place.
    const fs::path work = fs::absolute("results-bench");
    fs::remove_all(work);
    fs::create_directories(work);
    // For PostgreSQL, argv[2] holds the connection string, so the record and row counts move one
    // place right through arg.
    if (side == "postgres") {
        if (argc < 3) {
            std::fprintf(stderr, "usage: ResultsBench postgres CONNINFO [records] [rows]\n");
            return 2;
        }
        database.Backend = zd::TResultsBackend::PostgreSQL;
        database.Conninfo = argv[2];
        arg = 3;
    } else {
        database.Backend = zd::TResultsBackend::SQLite;
    }
    const int records = argc > arg ? std::atoi(argv[arg]) : 10000;
    const int rows = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 100000;
    try {
        std::vector<double> import;
        std::vector<double> importCpu;
        for (int round = 0; round < 3; ++round) {
            // Each round gets its own inbox and, for SQLite, its own database file, so every
            // SQLite import starts empty. PostgreSQL rounds all write to the one database CONNINFO
            // names.
            const std::string inbox = (work / ("inbox" + std::to_string(round))).string();
            if (side != "postgres") {
                database.SqlitePath =
                    (work / ("import" + std::to_string(round)) / "r.sqlite").string();
            }
            for (int n = 0; n < records; ++n) {
                // Record numbers round * records + n never repeat across rounds; with 10,000
                // records, round 2 writes 20000 to 29999.
                zd::WriteResultFile(inbox, Submission(round * records + n),
                                    zd::TResultSync::Unsynced);
            }
            // The clock starts only after the record files are written, so only ImportResults is
            // timed.
            const Clock::time_point start = Clock::now();
            const double cpuStart = CpuSeconds();
            const zd::TImportReport report = zd::ImportResults(inbox, database);
            import.push_back(Seconds(start));
            importCpu.push_back(CpuSeconds() - cpuStart);
            // An import that loads fewer or more records than were written ends the bench with 1.
            if (report.Records != static_cast<std::size_t>(records)) {
                std::fprintf(stderr, "ResultsBench: imported %zu of %d\n", report.Records, records);
                return 1;
            }
        }
        char title[80];
        std::snprintf(title, sizeof title, "%s: import %d records", side.c_str(), records);
        Report(title, import, importCpu, 1.0);

        // The SQLite export works on a fresh file. PostgreSQL keeps the database that already
        // holds the imported records, which the stored count below takes into account.
        if (side != "postgres") {
            database.SqlitePath = (work / "export" / "r.sqlite").string();
        }
        {
            // This store lives only for the fill below and is closed at the end of the block,
            // before the timed rounds open their own.
            const std::unique_ptr<zd::TResultStore> store = zd::OpenResultStore(database);
            // Only the rows missing to reach `rows` are inserted. With 30,000 already stored and
            // rows = 100,000, records 1,030,000 to 1,099,999 are added; the 1,000,000 offset keeps
            // their numbers apart from the imported ones.
            const std::size_t stored = store->Query(zd::TResultQuery{}).size();
            std::vector<zd::TResultRecord> batch;
            for (int n = static_cast<int>(stored); n < rows; ++n) {
                batch.push_back(Submission(1000000 + n));
                // Inserts in batches of 5,000 and sends the remainder at the last n. If stored
                // already reaches rows, the loop never runs and nothing is inserted.
                if (batch.size() == 5000 || n + 1 == rows) {
                    store->Insert(batch);
                    batch.clear();
                }
            }
        }
        std::vector<double> query, queryCpu;
        std::vector<double> csv, csvCpu;
        std::vector<double> json, jsonCpu;
        for (int round = 0; round < 3; ++round) {
            // A fresh store is opened each round; opening it falls outside the timed span.
            const std::unique_ptr<zd::TResultStore> store = zd::OpenResultStore(database);
            Clock::time_point start = Clock::now();
            double cpuStart = CpuSeconds();
            const std::vector<zd::TResultRecord> all = store->Query(zd::TResultQuery{});
            query.push_back(Seconds(start));
            queryCpu.push_back(CpuSeconds() - cpuStart);
            start = Clock::now();
            cpuStart = CpuSeconds();
            const std::size_t csvBytes = zd::WriteResultsCsv(all).size();
            // The CSV and JSON figures each add that round's query time, so each stands for a
            // whole export from query to text.
            csv.push_back(Seconds(start) + query.back());
            csvCpu.push_back(CpuSeconds() - cpuStart + queryCpu.back());
            start = Clock::now();
            cpuStart = CpuSeconds();
            const std::size_t jsonBytes = zd::WriteResultsJson(all).size();
            json.push_back(Seconds(start) + query.back());
            jsonCpu.push_back(CpuSeconds() - cpuStart + queryCpu.back());
            // Output sizes are the same every round, so they are printed once.
            if (round == 0) {
                std::printf("%zu rows: CSV %zu bytes, JSON %zu bytes\n", all.size(), csvBytes,
                            jsonBytes);
            }
        }
        std::snprintf(title, sizeof title, "%s: query %d rows", side.c_str(), rows);
        Report(title, query, queryCpu, 2.0);
        std::snprintf(title, sizeof title, "%s: query + CSV of %d rows", side.c_str(), rows);
        Report(title, csv, csvCpu, 2.0);
        std::snprintf(title, sizeof title, "%s: query + JSON of %d rows", side.c_str(), rows);
        Report(title, json, jsonCpu, 2.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ResultsBench: %s\n", e.what());
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
