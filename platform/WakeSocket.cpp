/*
 * Passes wake-ups between processes of the same effective user through datagram sockets at
 * abstract Unix addresses derived from a key. Listen binds a non-blocking socket to the key's
 * address, Send fires one zero byte at that address from a throwaway socket, and Drain empties
 * whatever has queued, so only the arrival of a byte matters, not its value. Send ignores every
 * failure, so a wake-up with no listener or a full queue is simply lost.
 */
#include "platform/WakeSocket.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zd {

namespace {

// FNV-1a: the address only has to differ between keys, not resist anyone; the receiver trusts
// nothing but the files it reads after a call.
std::uint64_t KeyHash(std::string_view key) noexcept {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// An abstract address (leading zero byte): nothing to clean up, no path length to overflow.
socklen_t AddressOf(std::string_view key, sockaddr_un& address) noexcept {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    char name[64];
    const int length =
        std::snprintf(name, sizeof name, "zd-wake-%u-%016llx", static_cast<unsigned>(::geteuid()),
                      static_cast<unsigned long long>(KeyHash(key)));
    std::memcpy(address.sun_path + 1, name, static_cast<std::size_t>(length));
    // The length counts the leading zero and the name but no terminator: abstract names match byte
    // for byte, so sender and receiver must build them the same way.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  static_cast<std::size_t>(length));
}

int NewSocket() noexcept {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

} // namespace

TWakeSocket& TWakeSocket::operator=(TWakeSocket&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before taking over, and the source is left at -1 so its
        // destructor closes nothing.
        Close();
        FFd = other.FFd;
        other.FFd = -1;
    }
    return *this;
}

TWakeSocket::~TWakeSocket() {
    Close();
}

void TWakeSocket::Close() noexcept {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

TWakeSocket TWakeSocket::Listen(std::string_view key) noexcept {
    TWakeSocket result;
    const int fd = NewSocket();
    if (fd < 0) {
        return result;
    }
    sockaddr_un address{};
    const socklen_t length = AddressOf(key, address);
    // Fails when the address is already bound, for example by another listener for the same key;
    // the result then holds no descriptor.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return result;
    }
    result.FFd = fd;
    return result;
}

void TWakeSocket::Send(std::string_view key) noexcept {
    const int fd = NewSocket();
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    const socklen_t length = AddressOf(key, address);
    const char byte = 0;
    ::sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
             length);
    ::close(fd);
}

void TWakeSocket::Drain() noexcept {
    char buffer[64];
    // Reads until recv returns 0 or -1; with MSG_DONTWAIT an empty queue ends the loop at once.
    while (FFd >= 0 && ::recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace zd
