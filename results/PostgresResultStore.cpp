#include "results/ResultStore.h"

namespace zd {

std::unique_ptr<TResultStore> OpenPostgresResultStore(const std::string&, const std::string&) {
    throw EResultStoreError("results store: PostgreSQL is not built yet");
}

} // namespace zd
