/*
 * Holds the store pieces shared by both database sides: address folding, rebuilding a record from
 * a stored row, the collecting form of Query, reading the ResultsDatabase setting, and opening the
 * store it names. ParseResultsDatabase sorts the trimmed value into SQLite (empty), None or
 * PostgreSQL. For PostgreSQL it scans the URI or key/value string only to find a password, and
 * refuses the value when it holds one. OpenResultStore then dispatches on the chosen backend.
 */
#include "results/ResultStore.h"

#include "results/StoreRows.h"

#include <algorithm>

namespace zd {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The keys of a libpq key/value string, read with libpq's own syntax (keyword = value, a value
// quoted with '...' in which \' and \\ stand for themselves). Nothing when it does not parse.
std::optional<std::vector<std::string>> ConninfoKeys(std::string_view text) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < text.size() && IsBlank(text[i])) {
            ++i;
        }
    };
    for (;;) {
        skipBlanks();
        if (i == text.size()) {
            break;
        }
        std::string key;
        // A key runs up to '=' or a blank, and blanks may stand around the '='; "host = a" and
        // "host=a" both give the key host.
        while (i < text.size() && text[i] != '=' && !IsBlank(text[i])) {
            key += text[i++];
        }
        skipBlanks();
        if (key.empty() || i == text.size() || text[i] != '=') {
            return std::nullopt;
        }
        ++i;
        skipBlanks();
        // A quoted value ends at the first unescaped quote, a backslash skipping the byte after
        // it; an unclosed quote fails the whole parse.
        if (i < text.size() && text[i] == '\'') {
            ++i;
            for (;;) {
                if (i == text.size()) {
                    return std::nullopt;
                }
                if (text[i] == '\\' && i + 1 < text.size()) {
                    i += 2;
                } else if (text[i++] == '\'') {
                    break;
                }
            }
        } else {
            // An unquoted value ends at a blank, a backslash carrying the next byte along with it.
            while (i < text.size() && !IsBlank(text[i])) {
                i += text[i] == '\\' && i + 1 < text.size() ? 2 : 1;
            }
        }
        // Lower-cased so that the later match against "password" ignores case.
        keys.push_back(LowerCase(key));
    }
    if (keys.empty()) {
        return std::nullopt;
    }
    return keys;
}

bool StartsWithUriScheme(std::string_view value) {
    return value.starts_with("postgresql://") || value.starts_with("postgres://");
}

// A URI carries a password as user:password@host, or as ?password=... among its parameters.
bool UriHasPassword(std::string_view uri) {
    const std::string_view rest = uri.substr(uri.find("://") + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos &&
        authority.substr(0, at).find(':') != std::string_view::npos) {
        return true;
    }
    const std::size_t query = rest.find('?');
    if (query == std::string_view::npos) {
        return false;
    }
    std::string_view params = rest.substr(query + 1);
    // Each '&'-separated parameter is judged by its name before the '='.
    while (!params.empty()) {
        const std::size_t amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        if (LowerCase(param.substr(0, param.find('='))) == "password") {
            return true;
        }
        params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    }
    return false;
}

[[noreturn]] void RefusePassword() {
    throw EResultStoreError(
        "ResultsDatabase carries a password in the clear: put it in the conninfo's passfile or "
        "in a password file (0600) instead");
}

} // namespace

std::string FoldAddress(std::string_view address) {
    return LowerCase(address);
}

std::vector<std::string> FoldedRecipients(const TResultRecord& record) {
    // Keeps the first of each folded address, in the order named, so "A@x" and "a@x" give one
    // entry.
    std::vector<std::string> folded;
    for (const std::string& address : record.Recipients) {
        std::string one = FoldAddress(address);
        if (std::find(folded.begin(), folded.end(), one) == folded.end()) {
            folded.push_back(std::move(one));
        }
    }
    return folded;
}

TResultRecord RecordOfRow(std::string_view recordBytes, std::string_view outcome,
                          std::string reason) {
    // The file bytes hold the outcome and reason as first written; the row's columns replace them,
    // since those change later. A format fault in the bytes or in the outcome column becomes an
    // EResultStoreError.
    try {
        TResultRecord record = DecodeResultRecord(recordBytes);
        const std::optional<TResultOutcome> now = ParseOutcome(outcome);
        if (!now) {
            throw EResultFormatError("results: unknown outcome \"" + std::string(outcome) + "\"");
        }
        record.Outcome = *now;
        record.Reason = std::move(reason);
        return record;
    } catch (const EResultFormatError& e) {
        throw EResultStoreError("results store: a row is not a record: " + e.Message());
    }
}

std::vector<TResultRecord> TResultStore::Query(const TResultQuery& query) {
    std::vector<TResultRecord> records;
    // Collects through the callback form, so both forms return the same rows in the same order.
    Query(query, [&](TResultRecord&& record) { records.push_back(std::move(record)); });
    return records;
}

TResultsDatabase ParseResultsDatabase(std::string_view value, const std::string& defaultSqlitePath,
                                      const std::string& passwordFile) {
    TResultsDatabase database;
    const std::string text = Trim(value);
    // Checked after trimming, so a value of only blanks also selects SQLite at the default path.
    if (text.empty()) {
        database.Backend = TResultsBackend::SQLite;
        database.SqlitePath = defaultSqlitePath;
        return database;
    }
    if (SameText(text, "none")) {
        database.Backend = TResultsBackend::None;
        return database;
    }
    if (StartsWithUriScheme(text)) {
        if (UriHasPassword(text)) {
            RefusePassword();
        }
    } else {
        const std::optional<std::vector<std::string>> keys = ConninfoKeys(text);
        if (!keys) {
            // The value is not repeated: a mistyped one may still hold a secret.
            throw EResultStoreError("ResultsDatabase does not parse: it is neither empty, none, a "
                                    "postgresql:// URI nor a key=value connection string");
        }
        if (std::find(keys->begin(), keys->end(), "password") != keys->end()) {
            RefusePassword();
        }
    }
    database.Backend = TResultsBackend::PostgreSQL;
    // The trimmed text is kept as written; the password file path is passed on as given.
    database.Conninfo = text;
    database.PasswordFile = passwordFile;
    return database;
}

std::unique_ptr<TResultStore> OpenResultStore(const TResultsDatabase& database) {
    switch (database.Backend) {
    case TResultsBackend::SQLite:
        return OpenSqliteResultStore(database.SqlitePath);
    case TResultsBackend::PostgreSQL:
        return OpenPostgresResultStore(database.Conninfo, database.PasswordFile);
    case TResultsBackend::None:
        break;
    }
    // None leaves the switch and reaches this throw, as does any value no case names.
    throw EResultStoreError("results store: ResultsDatabase is none: nothing is stored");
}

} // namespace zd
