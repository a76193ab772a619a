#pragma once
// Opens a fresh, empty store of either side for a test: "sqlite" (a file in a temporary folder)
// or "postgres" (a new database on the test program's own server). Where PostgreSQL is missing,
// the test is skipped, or fails in CI. Use REQUIRE_STORE_SIDE in SetUp.

#include "PgServer.h"
#include "ResultsTestSupport.h"
#include "results/ResultStore.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace zd::test {

// What a test needs to open the same store again (from a child process, say).
struct TStoreAddress {
    TResultsDatabase Database;
};

// A fresh store address for `side`, or nothing when the side cannot run here: then `skip` says
// why when the test may be skipped; otherwise the test has been marked failed.
inline std::optional<TStoreAddress> FreshStore(const std::string& side, const TTempDir& temp,
                                               std::string& skip) {
    TStoreAddress address;
    if (side == "sqlite") {
        address.Database.Backend = TResultsBackend::SQLite;
        address.Database.SqlitePath = temp / "Results/results.sqlite";
        return address;
    }
    std::string whyNot;
    TPgServer* server = nullptr;
    try {
        server = TPgServer::Shared(whyNot);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "PostgreSQL could not be started: " << e.what();
        return std::nullopt;
    }
    if (server == nullptr) {
        if (InCi()) {
            ADD_FAILURE() << whyNot;
        } else {
            skip = whyNot;
        }
        return std::nullopt;
    }
    address.Database.Backend = TResultsBackend::PostgreSQL;
    address.Database.Conninfo = server->Conninfo(server->CreateDatabase());
    return address;
}

// Takes the store back to nothing (no SQLite file and folder; no PostgreSQL tables), so that the
// next opens race to create it.
inline void RemoveStore(const TResultsDatabase& database) {
    if (database.Backend == TResultsBackend::SQLite) {
        std::filesystem::remove_all(std::filesystem::path(database.SqlitePath).parent_path());
        return;
    }
    std::string unused;
    TPgServer* server = TPgServer::Shared(unused);
    const std::string name = database.Conninfo.substr(database.Conninfo.rfind('=') + 1);
    server->Psql(name, "DROP TABLE result_recipients, results, digest_claims, zdmail_schema");
}

inline const char* const StoreSideNames[] = {"sqlite", "postgres"};

inline std::string SideName(const ::testing::TestParamInfo<const char*>& param) {
    return param.param;
}

} // namespace zd::test

// In a SetUp: `address` becomes the fresh store of side `side`, or the test is skipped/failed.
#define REQUIRE_STORE_SIDE(address, side, temp)                                                    \
    std::string skipReason;                                                                        \
    const std::optional<::zd::test::TStoreAddress> address =                                       \
        ::zd::test::FreshStore(side, temp, skipReason);                                            \
    if (!skipReason.empty()) {                                                                     \
        GTEST_SKIP() << skipReason;                                                                \
    }                                                                                              \
    if (!address) {                                                                                \
        return;                                                                                    \
    }

namespace zd::test {} // namespace zd::test
