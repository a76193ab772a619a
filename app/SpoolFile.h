#pragma once
// The mail spool's file format: one quiz mail waiting for delivery, with what the flush needs to
// send it (envelope and message as they go on the wire) and what people need to know about it.
//
//   ZDSPOOL 1
//   Created: <Unix seconds>
//   Attempts: <count>
//   Next: <Unix seconds of the next attempt>
//   Delay: <seconds of the last back-off, 0 before the first>
//   Quiz: <quiz name>
//   Student: <student address as given>
//   Sender: <envelope sender>
//   Recipient: <address>            (one line per recipient, at least one)
//   Reason: <why the last attempt failed>
//   Size: <bytes of the message>
//   <empty line>
//   <message: exactly Size bytes, from the first header line to the end of the body, after
//    transparency; the final "." line is not part of it>
//
// Field values escape "\" as "\\" and every control byte as "\xHH", so that each is one line.

#include "platform/SysUtils.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

class ESpoolFormatError : public Exception {
public:
    using Exception::Exception;
};

struct TSpoolRecord {
    std::int64_t Created = 0;
    std::int32_t Attempts = 0;
    std::int64_t NextAttempt = 0;
    std::int32_t Delay = 0;
    std::string QuizName;
    std::string Student;
    std::string Sender;
    std::vector<std::string> Recipients;
    std::string LastReason;
    std::string Message;
};

// Bounds of what a spool file may hold; a file beyond them is not ours.
inline constexpr std::size_t SpoolMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr std::size_t SpoolMaxRecipients = 10000;

// The text of a spool file for `record`.
std::string WriteSpoolRecord(const TSpoolRecord& record);

// A header of more than this is not ours (10,000 recipients of escaped addresses fit).
inline constexpr std::size_t SpoolMaxHeaderBytes = 1024 * 1024;

// Parses a spool file's whole text. Throws ESpoolFormatError naming the first fault.
TSpoolRecord ReadSpoolRecord(std::string_view text);

// The lengths of a spool file's two parts, as its header gives them.
struct TSpoolSizes {
    std::size_t HeaderBytes = 0;  // the header with its empty line
    std::size_t MessageBytes = 0; // the Size field
};

// Parses the header of a spool file (every field; Message stays empty) from `text`, which holds
// the file from its start at least through the header's empty line; what follows is not looked
// at, so that a listing reads no message. Throws ESpoolFormatError as ReadSpoolRecord, "the
// header does not end" when `text` holds no end of header.
TSpoolRecord ReadSpoolHeader(std::string_view text, TSpoolSizes& sizes);

// Field escaping as the format uses it; UnescapeSpoolField throws ESpoolFormatError on a bad
// escape.
std::string EscapeSpoolField(std::string_view value);
std::string UnescapeSpoolField(std::string_view field);

} // namespace zd
