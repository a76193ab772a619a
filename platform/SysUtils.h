#pragma once
// Exceptions and small text, number and date-time routines the kit expects of its runtime.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace zd {

// The common base of every failure the kit raises; the request cycle catches exactly this kind.
class Exception : public std::exception {
public:
    explicit Exception(std::string message)
        : FMessage(std::move(message)) {}
    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// File errors: "Cannot open file …", "Cannot create file …", read/write failures.
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EInOutError : public Exception {
public:
    using Exception::Exception;
};
// A system service failed (starting a process, a socket of our own).
class EOSError : public Exception {
public:
    using Exception::Exception;
};

// Decimal (optionally signed, surrounding blanks allowed) or "$"/"0x" hexadecimal 32-bit integer.
// Throws EConvertError "'<text>' is not a valid integer value" for anything else, overflow
// included.
std::int32_t StrToInt(std::string_view text);
// As StrToInt, but returns `fallback` instead of throwing.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) noexcept;
std::string IntToStr(std::int64_t value);

// ASCII-only case folding: bytes above 127 are left alone.
char UpCase(char c) noexcept;
char LoCase(char c) noexcept;
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b) noexcept;
// ASCII case-blind search: the first position of `part` in `text`, or npos; an empty part is at 0.
std::size_t FindText(std::string_view text, std::string_view part) noexcept;
bool ContainsText(std::string_view text, std::string_view part) noexcept;
bool StartsText(std::string_view text, std::string_view prefix) noexcept;
// A byte <= ' ': a blank or a control byte, the kind Trim removes.
bool IsBlankOrControl(char c) noexcept;
// Removes leading and trailing bytes <= ' '.
std::string Trim(std::string_view text);

// Path pieces with '/' as the separator. ExtractFilePath keeps the trailing '/'.
std::string ExtractFilePath(std::string_view path);
std::string ExtractFileDir(std::string_view path);
std::string ExtractFileName(std::string_view path);
bool IsAbsolutePath(std::string_view path) noexcept;

// Date-time values: days since 30 December 1899, local time, fraction = time of day.
using TDateTime = double;
TDateTime Now();
// Broken-down local date-time of a value (no time-zone conversion).
struct DateTimeParts {
    int Year, Month, Day, Hour, Minute, Second, Millisecond;
    int DayOfWeek; // 0 = Sunday
};
DateTimeParts DecodeDateTime(TDateTime value) noexcept;
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond = 0) noexcept;
// Local date-time text for logs, e.g. "2026-12-15 14:03:07".
std::string DateTimeToStr(TDateTime value);
// Seconds since the Unix epoch <-> local TDateTime, using the system's time zone.
TDateTime UnixToLocalDateTime(std::int64_t seconds);
std::int64_t LocalDateTimeToUnix(TDateTime value);
// UTC = local + bias (minutes) for the local time `value`, daylight saving included.
int TimeZoneBiasMinutes(TDateTime value);

} // namespace zd
