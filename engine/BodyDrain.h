#pragma once
// A request body over the read limit is read and thrown away before the answer goes. A web server
// that is still writing the body to the program (Apache's CGI, a module's or a gateway's
// connection) would otherwise fail its write and give the client an empty reply instead of the
// page that says the body was too large. Bounded, so that a client cannot keep the program busy:
// at most BodyDrainMaxBytes, for at most BodyDrainSeconds(); then the connection may close.

#include <cstdint>
#include <functional>

namespace zd {

inline constexpr std::int64_t BodyDrainMaxBytes = 100'000'000;
inline constexpr std::int32_t DefaultBodyDrainSeconds = 20;

// The drain's time bound for this process (the gateway's MailTimeout); 1 at the least.
void SetBodyDrainSeconds(std::int32_t seconds) noexcept;
std::int32_t BodyDrainSeconds() noexcept;

// How one block of the body is read: bytes read into `buffer` (at most `count`), 0 at the end of
// the input, negative on an error.
using TBodyRead = std::function<std::int32_t(char* buffer, std::int32_t count)>;

// Reads up to `length` bytes through `read` and throws them away, in blocks; stops at the end of
// the input or an error, after BodyDrainMaxBytes, or once BodyDrainSeconds() have passed (checked
// between blocks: a read that blocks is bounded by the web server's own time-out). Returns the
// bytes read. Never throws but what `read` throws.
std::int64_t DrainBody(const TBodyRead& read, std::int64_t length);

} // namespace zd
