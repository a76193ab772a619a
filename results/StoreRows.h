#pragma once
// What the two sides of the store share: how a row becomes a record again, how addresses are
// compared, and the schema version they both write. Internal to results/.

#include "results/ResultRecord.h"

#include <string>
#include <string_view>

namespace zd {

inline constexpr int ResultSchemaVersion = 1;

// The form of an address that filters and digest claims compare: ASCII lower-case (the part
// before '@' is case-sensitive by the letter of RFC 5321, but no school's mail server treats it so,
// and a teacher's address typed twice must not count as two).
std::string FoldAddress(std::string_view address);

// The record a row holds: its file bytes, with the outcome and reason the row has now. Throws
// EResultStoreError when the bytes are not a record (a row written by something else).
TResultRecord RecordOfRow(std::string_view recordBytes, std::string_view outcome,
                          std::string reason);

// The record's recipients once each, folded, in order: one row each in result_recipients.
std::vector<std::string> FoldedRecipients(const TResultRecord& record);

} // namespace zd
