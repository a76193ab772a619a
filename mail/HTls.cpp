/*
 * Loads libssl at run time, binds every listed function into one process-wide TSslApi, and gives
 * OpenSSL a custom BIO whose reads and writes go through SockSend and SockRecv on the client's own
 * socket. TTlsSession keeps its OpenSSL objects in TState. It is used in this order: construct it,
 * call Handshake until Done, then Read and Write, then Close. Each call first clears the thread's
 * error queue. The raw result then goes through StepOf, which maps it to a TTlsStep and sets
 * FFailure. Handshake failures get their text from the certificate verdict in
 * HandshakeFailureText.
 */
#include "mail/HTls.h"

#include "platform/Library.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace zd {

namespace {

// Every OpenSSL function the session calls, bound by name from the library loaded at run time;
// libcrypto's come in through libssl's own dependency.
#define ZD_SSL_FUNCTIONS(X)                                                                        \
    X(OPENSSL_init_ssl)                                                                            \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_set_verify)                                                                          \
    X(SSL_CTX_load_verify_locations)                                                               \
    X(SSL_CTX_set_default_verify_paths)                                                            \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_ctrl)                                                                                    \
    X(SSL_set_bio)                                                                                 \
    X(SSL_set1_host)                                                                               \
    X(SSL_get0_param)                                                                              \
    X(SSL_connect)                                                                                 \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_shutdown)                                                                                \
    X(SSL_get_error)                                                                               \
    X(SSL_get_verify_result)                                                                       \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    X(X509_verify_cert_error_string)                                                               \
    X(ERR_get_error)                                                                               \
    X(ERR_error_string_n)                                                                          \
    X(ERR_clear_error)                                                                             \
    X(BIO_get_new_index)                                                                           \
    X(BIO_meth_new)                                                                                \
    X(BIO_meth_set_write)                                                                          \
    X(BIO_meth_set_read)                                                                           \
    X(BIO_meth_set_ctrl)                                                                           \
    X(BIO_new)                                                                                     \
    X(BIO_set_data)                                                                                \
    X(BIO_get_data)                                                                                \
    X(BIO_set_init)                                                                                \
    X(BIO_set_flags)                                                                               \
    X(BIO_clear_flags)

// One pointer member per macro entry, typed by decltype of the header's own declaration, so each
// bound symbol is cast to exactly the signature this code was compiled against; Library keeps the
// shared object mapped for as long as the static lives.
struct TSslApi {
    TLibrary Library;
#define ZD_SSL_MEMBER(name) decltype(&::name) name = nullptr;
    ZD_SSL_FUNCTIONS(ZD_SSL_MEMBER)
#undef ZD_SSL_MEMBER
    BIO_METHOD* SocketMethod = nullptr;
};

// Declared ahead because the BIO callbacks below need the table before its definition.
const TSslApi& Api();

// Reverses the constructor's BIO_set_data: the socket number was stored in the data pointer
// through intptr_t, so no memory is owned or freed here.
TSocket SocketOf(BIO* bio) {
    return static_cast<TSocket>(reinterpret_cast<std::intptr_t>(Api().BIO_get_data(bio)));
}

// The record layer's transport: the client's own socket calls, would-block as a retry.
int BioWrite(BIO* bio, const char* data, int length) {
    const TSslApi& api = Api();
    // Flags are cleared on every call so a retry flag left by an earlier would-block cannot make a
    // later real error look retryable.
    api.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const long sent = SockSend(SocketOf(bio), data, static_cast<std::size_t>(length), 0);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    // Only would-block sets the retry flags, which SSL_get_error turns into WANT_WRITE and StepOf
    // into WantWrite; any other failure leaves them clear and ends up as SSL_ERROR_SYSCALL, a
    // fatal Closed.
    if (WsaGetLastError() == WsaEWouldBlock) {
        api.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    }
    return -1;
}

int BioRead(BIO* bio, char* buffer, int length) {
    const TSslApi& api = Api();
    api.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    // A 0 from SockRecv (peer closed) is passed on as 0 without retry flags, which OpenSSL treats
    // as end of file.
    const long got = SockRecv(SocketOf(bio), buffer, static_cast<std::size_t>(length), 0);
    if (got >= 0) {
        return static_cast<int>(got);
    }
    if (WsaGetLastError() == WsaEWouldBlock) {
        api.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    }
    return -1;
}

long BioCtrl(BIO*, int command, long, void*) {
    // Any other control command is answered 0, meaning not supported.
    return command == BIO_CTRL_FLUSH ? 1 : 0; // every write goes straight to the socket
}

template <typename Function>
void Bind(const TLibrary& library, const char* name, Function& function) {
    // A missing symbol throws with its name at load time, so a libssl lacking one function is
    // refused whole instead of failing at its first call.
    function = reinterpret_cast<Function>(library.Symbol(name));
    if (!function) {
        throw Exception(std::string("HTls: libssl has no ") + name);
    }
}

TSslApi LoadApi() {
    TSslApi api;
    // The library of the major version whose headers this was built with.
    api.Library = TLibrary::Load("libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR));
#define ZD_SSL_BIND(name) Bind(api.Library, #name, api.name);
    ZD_SSL_FUNCTIONS(ZD_SSL_BIND)
#undef ZD_SSL_BIND
    if (api.OPENSSL_init_ssl(0, nullptr) != 1) {
        throw Exception("HTls: libssl did not start");
    }
    // A fresh type index ORed with the source/sink bit marks this BIO as an endpoint that talks to
    // the transport itself.
    api.SocketMethod =
        api.BIO_meth_new(api.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zdmail socket");
    if (api.SocketMethod == nullptr || api.BIO_meth_set_write(api.SocketMethod, BioWrite) != 1 ||
        api.BIO_meth_set_read(api.SocketMethod, BioRead) != 1 ||
        api.BIO_meth_set_ctrl(api.SocketMethod, BioCtrl) != 1) {
        throw Exception("HTls: cannot set up the socket layer of libssl");
    }
    return api;
}

// Loaded once per process, on first use; a failed load is tried again by the next session.
const TSslApi& Api() {
    // The local static is built once, thread-safely. If LoadApi throws, the static stays unbuilt,
    // which is what allows the retry.
    static const TSslApi api = LoadApi();
    return api;
}

// The oldest queued OpenSSL error as text; the queue is emptied.
std::string TakeErrorText() {
    const TSslApi& api = Api();
    const unsigned long code = api.ERR_get_error();
    // Only the oldest code is turned into text; the rest are discarded so they cannot surface in a
    // later message.
    api.ERR_clear_error();
    if (code == 0) {
        return std::string();
    }
    // ERR_error_string_n truncates to the buffer and always terminates it.
    char text[256] = {};
    api.ERR_error_string_n(code, text, sizeof text);
    return text;
}

} // namespace

// Ssl is freed before Ctx because the session was made from the context. SSL_free also frees the
// BIO handed over by SSL_set_bio. A TState exists only after Api() has succeeded, so the
// destructor's Api() call never loads the library.
struct TTlsSession::TState {
    SSL_CTX* Ctx = nullptr;
    SSL* Ssl = nullptr;
    bool Established = false;
    bool Fatal = false; // no further word may be sent on this session
    ~TState() {
        const TSslApi& api = Api();
        if (Ssl != nullptr) {
            api.SSL_free(Ssl);
        }
        if (Ctx != nullptr) {
            api.SSL_CTX_free(Ctx);
        }
    }
};

TTlsSession::TTlsSession(TSocket socket, const std::string& peerName, const std::string& caFile)
    : FPeerName(peerName) {
    // Checked before libssl is touched, so this refusal works even where the library is absent.
    if (peerName.empty()) {
        throw Exception("HTls: no server name to check the certificate against");
    }
    const TSslApi& api = Api();
    // Emptied so that TakeErrorText below reports an error raised by this constructor and nothing
    // older.
    api.ERR_clear_error();
    // FState is made before anything is allocated, so a throw further on destroys TState and frees
    // whatever Ctx or Ssl already holds.
    FState = std::make_unique<TState>();
    FState->Ctx = api.SSL_CTX_new(api.TLS_client_method());
    if (FState->Ctx == nullptr) {
        throw Exception("HTls: cannot create a TLS context: " + TakeErrorText());
    }
    // Anything older than TLS 1.2 is refused; the result of this call is not checked.
    api.SSL_CTX_ctrl(FState->Ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // With SSL_VERIFY_PEER and no callback, a chain or name that fails verification aborts the
    // handshake.
    api.SSL_CTX_set_verify(FState->Ctx, SSL_VERIFY_PEER, nullptr);
    if (caFile.empty()) {
        // The result is ignored: if no system store is found, the failure shows up at the
        // handshake as an untrusted certificate.
        api.SSL_CTX_set_default_verify_paths(FState->Ctx);
    } else if (api.SSL_CTX_load_verify_locations(FState->Ctx, caFile.c_str(), nullptr) != 1) {
        throw Exception("CAFile '" + caFile +
                        "' cannot be read as PEM certificates: " + TakeErrorText());
    }
    FState->Ssl = api.SSL_new(FState->Ctx);
    // The BIO is only created when SSL_new succeeded, so both failures share one throw.
    BIO* bio = FState->Ssl == nullptr ? nullptr : api.BIO_new(api.SocketMethod);
    if (bio == nullptr) {
        throw Exception("HTls: cannot create a TLS session: " + TakeErrorText());
    }
    api.BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket)));
    // Without this the BIO counts as not initialised and OpenSSL will not move data through it.
    api.BIO_set_init(bio, 1);
    api.SSL_set_bio(FState->Ssl, bio, bio); // the session owns the BIO from here on
    // A dotted IPv4 address is checked against the certificate's IP entries and gets no SNI;
    // anything else is a host name, sent as SNI and matched against the certificate's names.
    if (InetAddr(peerName) != InaddrNone) {
        if (api.X509_VERIFY_PARAM_set1_ip_asc(api.SSL_get0_param(FState->Ssl), peerName.c_str()) !=
            1) {
            throw Exception("HTls: '" + peerName + "' is not an address a certificate can name");
        }
    } else {
        api.SSL_ctrl(FState->Ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(peerName.c_str()));
        if (api.SSL_set1_host(FState->Ssl, peerName.c_str()) != 1) {
            throw Exception("HTls: cannot check the certificate against '" + peerName + "'");
        }
    }
}

TTlsSession::~TTlsSession() = default;

TTlsStep TTlsSession::Handshake() {
    const TSslApi& api = Api();
    // SSL_get_error consults the thread's error queue, so a stale entry could turn a plain
    // want-read into Failed.
    api.ERR_clear_error();
    const int result = api.SSL_connect(FState->Ssl);
    if (result == 1) {
        FState->Established = true;
        return TTlsStep::Done;
    }
    // StepOf must run first: it sets FFailure, which HandshakeFailureText quotes when the
    // certificate itself was fine.
    const TTlsStep step = StepOf(result, "handshake");
    if (step == TTlsStep::Failed || step == TTlsStep::Closed) {
        FFailure = HandshakeFailureText();
    }
    return step;
}

TTlsStep TTlsSession::Read(char* buffer, std::size_t length, std::size_t& count) {
    const TSslApi& api = Api();
    api.ERR_clear_error();
    // SSL_read takes an int, so a larger buffer is filled at most INT_MAX bytes; `count` is left
    // untouched unless the result is Done.
    const int result =
        api.SSL_read(FState->Ssl, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    if (result > 0) {
        count = static_cast<std::size_t>(result);
        return TTlsStep::Done;
    }
    return StepOf(result, "read");
}

TTlsStep TTlsSession::Write(const char* data, std::size_t length) {
    // Rejected rather than clamped, because clamping would report Done after writing only part of
    // the text.
    if (length > INT_MAX) {
        throw Exception("HTls: a single write of more than 2 GB");
    }
    const TSslApi& api = Api();
    api.ERR_clear_error();
    // Without partial writes, success means every byte went into records.
    const int result = api.SSL_write(FState->Ssl, data, static_cast<int>(length));
    if (result > 0) {
        return TTlsStep::Done;
    }
    return StepOf(result, "write");
}

void TTlsSession::Close() noexcept {
    // No alert is sent before the handshake has finished, after a fatal step, or a second time.
    if (!FState || !FState->Established || FState->Fatal) {
        return;
    }
    FState->Fatal = true; // one close-notify, and nothing after it
    const TSslApi& api = Api();
    api.ERR_clear_error();
    // The result is ignored: would-block or failure just means no goodbye. The queue is emptied so
    // nothing leaks into the next TakeErrorText.
    api.SSL_shutdown(FState->Ssl);
    api.ERR_clear_error();
}

TTlsStep TTlsSession::StepOf(int result, const char* what) {
    const TSslApi& api = Api();
    switch (api.SSL_get_error(FState->Ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return TTlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TTlsStep::WantWrite;
    // The peer's close-notify: Fatal stays false, so Close may still answer with ours.
    case SSL_ERROR_ZERO_RETURN:
        FFailure = "the server ended the TLS session";
        return TTlsStep::Closed;
    // A transport failure, or an end of stream without close-notify. The session is marked dead
    // and its queued errors are dropped as unused.
    case SSL_ERROR_SYSCALL:
        FState->Fatal = true;
        FFailure = "the connection was closed during the TLS " + std::string(what);
        api.ERR_clear_error();
        return TTlsStep::Closed;
    // SSL_ERROR_SSL and any other kind: a protocol or verification failure, described by the
    // oldest queued OpenSSL error.
    default:
        FState->Fatal = true;
        FFailure = "TLS " + std::string(what) + " error: " + TakeErrorText();
        return TTlsStep::Failed;
    }
}

std::string TTlsSession::HandshakeFailureText() const {
    const TSslApi& api = Api();
    const std::string prefix = "TLS with '" + FPeerName + "' refused: ";
    // X509_V_OK means the chain was not the cause, so the StepOf text is kept behind "failed". Any
    // other verdict reads as "refused" with a reason. For example, an expired certificate on host
    // h gives "TLS with 'h' refused: certificate expired".
    const long verdict = api.SSL_get_verify_result(FState->Ssl);
    switch (verdict) {
    case X509_V_OK:
        return "TLS with '" + FPeerName + "' failed: " + FFailure;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return prefix + "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return prefix + "certificate not valid yet (check the clock)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return prefix + "name mismatch: the certificate is not made out to '" + FPeerName +
               "' (set SMTP to a name the certificate names)";
    default:
        return prefix + "certificate not trusted (" + api.X509_verify_cert_error_string(verdict) +
               "); a school's own authority belongs in CAFile";
    }
}

} // namespace zd
