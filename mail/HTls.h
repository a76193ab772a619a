#pragma once
// TLS under the TCP client: one OpenSSL client session over the client's non-blocking socket.
// Its records travel through the same socket calls as plain text (SockSend, SockRecv), so the
// socket's notifications and error numbers stay as they are. libssl is loaded the first time a
// session is made: a CGI run that speaks plain SMTP never maps it.

#include "platform/Sockets.h"

#include <memory>
#include <string>

namespace zd {

// Where a non-blocking TLS call stands.
enum class TTlsStep {
    Done,      // finished (a read or write moved bytes)
    WantRead,  // call again once the socket is readable
    WantWrite, // call again once the socket is writable
    Closed,    // the peer ended the session (or the connection)
    Failed,    // a protocol or certificate failure; FailureText says which
};

class TTlsSession {
public:
    // A client session over `socket` that verifies the server's certificate chain against
    // `caFile` (a PEM file; empty: the system's store) and its name against `peerName` (a host
    // name, or a dotted IPv4 address checked as an address). Verification cannot be turned off.
    // Throws Exception when libssl cannot be loaded or `caFile` holds no usable certificate; the
    // text names the file, never a secret.
    TTlsSession(TSocket socket, const std::string& peerName, const std::string& caFile);
    // Frees the session without a word on the wire; Close() says goodbye first.
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // One step of the client handshake.
    TTlsStep Handshake();
    // Up to `length` bytes of plain text into `buffer`; `count` is set when Done.
    TTlsStep Read(char* buffer, std::size_t length, std::size_t& count);
    // Writes all `length` bytes, or none when not Done (call again with the same bytes).
    TTlsStep Write(const char* data, std::size_t length);
    // Sends the close-notify alert once, without waiting for the peer's. Never throws.
    void Close() noexcept;
    // Why the last step Failed, in words a school's administrator can act on.
    const std::string& FailureText() const noexcept { return FFailure; }

private:
    TTlsStep StepOf(int result, const char* what);
    std::string HandshakeFailureText() const;

    struct TState;
    std::unique_ptr<TState> FState;
    std::string FPeerName;
    std::string FFailure;
};

} // namespace zd
