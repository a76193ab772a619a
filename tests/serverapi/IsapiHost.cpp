/*
 * Stands in for a web server's side of ISAPI in tests. Each fake puts its own address into the
 * control block or filter context, and the static callbacks cast it back to reach the fake's
 * fields. The callbacks record what the code under test asked for and wrote. Ecb() must be called
 * before the extension runs. Each call rebuilds the block from the public fields and rewinds body
 * reading to the pre-read point.
 */
#include "IsapiHost.h"

#include <algorithm>
#include <cstring>

namespace zd::test {

// Example: for "POST" with *size 3, needed is 5 (four characters and the zero), so *size becomes 5
// and the call fails without touching the buffer.
BOOL ReturnServerValue(const std::string& value, LPVOID buffer, LPDWORD size) {
    const auto needed = static_cast<DWORD>(value.size() + 1);
    if (*size < needed) {
        *size = needed;
        return ISAPI_FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return ISAPI_TRUE;
}

FakeIsapiRequest::FakeIsapiRequest() {
    FEcb.cbSize = sizeof FEcb;
    FEcb.dwVersion = HSE_VERSION;
    // The callbacks recover the fake from ConnID, which is why copying is deleted: a copy would
    // still point at the original.
    FEcb.ConnID = this;
    FEcb.GetServerVariable = &FakeIsapiRequest::GetServerVariable;
    FEcb.WriteClient = &FakeIsapiRequest::WriteClient;
    FEcb.ReadClient = &FakeIsapiRequest::ReadClient;
    FEcb.ServerSupportFunction = &FakeIsapiRequest::ServerSupportFunction;
}

void FakeIsapiRequest::PostForm(const std::string& body, std::size_t preRead) {
    Variables["REQUEST_METHOD"] = "POST";
    Variables["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    Body = body;
    PreRead = preRead;
}

EXTENSION_CONTROL_BLOCK& FakeIsapiRequest::Ecb() {
    // Resets reading on every call, so ReadClient continues right after the pre-read bytes.
    // PreRead is capped at the body's length.
    FConsumed = std::min(PreRead, Body.size());
    FEcb.lpszQueryString = Query.data();
    FEcb.lpszPathInfo = PathInfo.data();
    FEcb.lpszPathTranslated = PathTranslated.data();
    // A zero TotalBytes means announce the body's own size. A nonzero value lets a test announce a
    // length that differs from the actual body.
    FEcb.cbTotalBytes = TotalBytes != 0 ? TotalBytes : static_cast<DWORD>(Body.size());
    FEcb.cbAvailable = static_cast<DWORD>(FConsumed);
    // With nothing pre-read, lpbData is null rather than pointing at the body.
    FEcb.lpbData = FConsumed > 0 ? reinterpret_cast<LPBYTE>(Body.data()) : nullptr;
    // Clears the log buffer so LogData() shows only what the extension wrote.
    FEcb.lpszLogData[0] = '\0';
    return FEcb;
}

BOOL FakeIsapiRequest::GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    auto* self = static_cast<FakeIsapiRequest*>(conn);
    // Every name is recorded, including names that turn out to be unknown.
    self->NamesAsked.emplace_back(name);
    // Raw variables are checked first, so a name in both maps takes the raw path.
    if (const auto raw = self->RawVariables.find(name); raw != self->RawVariables.end()) {
        const std::size_t n = std::min<std::size_t>(raw->second.size(), *size);
        std::memcpy(buffer, raw->second.data(), n);
        *size = static_cast<DWORD>(n);
        return ISAPI_TRUE;
    }
    const auto it = self->Variables.find(name);
    if (it == self->Variables.end()) {
        return ISAPI_FALSE;
    }
    return ReturnServerValue(it->second, buffer, size);
}

BOOL FakeIsapiRequest::WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*reserved*/) {
    static_cast<FakeIsapiRequest*>(conn)->Output.append(static_cast<const char*>(buffer), *bytes);
    return ISAPI_TRUE;
}

BOOL FakeIsapiRequest::ReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    auto* self = static_cast<FakeIsapiRequest*>(conn);
    // The requested size is recorded before any failure or trimming.
    self->ReadRequests.push_back(*size);
    if (self->ReadFails) {
        return ISAPI_FALSE;
    }
    // Example: with a 10-byte body, 4 pre-read, a request of 100 and ReadLimit 3, n is min(100, 3,
    // 6) = 3. Once the body is used up, n is 0 and the call still succeeds.
    const std::size_t n = std::min(
        {static_cast<std::size_t>(*size), self->ReadLimit, self->Body.size() - self->FConsumed});
    std::memcpy(buffer, self->Body.data() + self->FConsumed, n);
    self->FConsumed += n;
    *size = static_cast<DWORD>(n);
    return ISAPI_TRUE;
}

BOOL FakeIsapiRequest::ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                             LPDWORD /*dataType*/) {
    auto* self = static_cast<FakeIsapiRequest*>(conn);
    // Only the redirect request is served; any other request fails and records nothing.
    if (request != HSE_REQ_SEND_URL_REDIRECT_RESP) {
        return ISAPI_FALSE;
    }
    self->Redirect.assign(static_cast<const char*>(buffer), *size);
    return ISAPI_TRUE;
}

FakeFilterConnection::FakeFilterConnection() {
    Context.cbSize = sizeof Context;
    Context.Revision = HSE_VERSION;
    // ServerContext carries the fake for the callbacks, the same way ConnID does for requests.
    Context.ServerContext = this;
    Context.GetServerVariable = &FakeFilterConnection::GetServerVariable;
    Context.WriteClient = &FakeFilterConnection::WriteClient;
}

BOOL FakeFilterConnection::GetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                             LPDWORD size) {
    const auto* self = static_cast<FakeFilterConnection*>(pfc->ServerContext);
    const auto it = self->Variables.find(name);
    return it == self->Variables.end() ? ISAPI_FALSE : ReturnServerValue(it->second, buffer, size);
}

BOOL FakeFilterConnection::WriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes,
                                       DWORD /*reserved*/) {
    static_cast<FakeFilterConnection*>(pfc->ServerContext)
        ->Output.append(static_cast<const char*>(buffer), *bytes);
    return ISAPI_TRUE;
}

} // namespace zd::test
