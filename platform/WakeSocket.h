#pragma once
// A wake-up call between processes of the same user: a datagram socket with an abstract address
// (no file) derived from a key such as a file path. It carries no data: the receiver only learns
// that it should look at its files now instead of at its next poll, so a lost, spoofed or
// unanswered call costs nothing but time.

#include <string_view>

namespace zd {

class TWakeSocket {
public:
    TWakeSocket() = default;
    TWakeSocket(TWakeSocket&& other) noexcept
        : FFd(other.FFd) {
        other.FFd = -1;
    }
    TWakeSocket& operator=(TWakeSocket&& other) noexcept;
    TWakeSocket(const TWakeSocket&) = delete;
    TWakeSocket& operator=(const TWakeSocket&) = delete;
    ~TWakeSocket();

    // Listens at the address of `key`; a closed socket when the address is taken or sockets are
    // unavailable (the caller then relies on polling alone).
    static TWakeSocket Listen(std::string_view key) noexcept;
    // Sends one wake-up to whoever listens at the address of `key`; nothing when no one does.
    static void Send(std::string_view key) noexcept;

    bool IsOpen() const noexcept { return FFd >= 0; }
    int Fd() const noexcept { return FFd; }
    // Reads every call waiting, so that the descriptor is quiet until the next one.
    void Drain() noexcept;
    void Close() noexcept;

private:
    int FFd = -1;
};

} // namespace zd
