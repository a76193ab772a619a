#pragma once
// A web server's side of ISAPI for the tests: one request as a server hands it to an extension
// (variables, pre-read and outstanding body) with the callbacks that record what the extension
// did, and one filter connection.

#include "serverapi/isapi.h"

#include <map>
#include <string>
#include <vector>

namespace zd::test {

class FakeIsapiRequest {
public:
    FakeIsapiRequest();
    FakeIsapiRequest(const FakeIsapiRequest&) = delete;
    FakeIsapiRequest& operator=(const FakeIsapiRequest&) = delete;

    // Server variables by their ISAPI names ("CONTENT_TYPE", "SCRIPT_NAME").
    std::map<std::string, std::string> Variables;
    // Variables the server copies as a careless one might: as many bytes as the buffer holds,
    // with no terminating zero, reporting the bytes copied.
    std::map<std::string, std::string> RawVariables;
    std::string Query;
    std::string PathInfo;
    std::string PathTranslated;
    // The whole body; the first PreRead bytes of it come pre-read in lpbData.
    std::string Body;
    std::size_t PreRead = 0;
    // The body length the server announces, when it is not the body's own.
    DWORD TotalBytes = 0;
    // The server's ReadClient gives at most this many bytes a call; it fails when ReadFails.
    std::size_t ReadLimit = SIZE_MAX;
    bool ReadFails = false;

    // What the extension did.
    std::string Output;
    std::string Redirect;
    std::vector<DWORD> ReadRequests;
    std::vector<std::string> NamesAsked;

    // The control block for this request, built from the fields above.
    EXTENSION_CONTROL_BLOCK& Ecb();
    // Body for a url-encoded POST, all pre-read.
    void PostForm(const std::string& body, std::size_t preRead);
    std::string LogData() const { return FEcb.lpszLogData; }

private:
    static BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
    static BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    static BOOL ReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
    static BOOL ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                      LPDWORD dataType);

    EXTENSION_CONTROL_BLOCK FEcb{};
    std::size_t FConsumed = 0;
};

// A filter's connection: its variables, and what the filter wrote to the client.
class FakeFilterConnection {
public:
    FakeFilterConnection();
    FakeFilterConnection(const FakeFilterConnection&) = delete;
    FakeFilterConnection& operator=(const FakeFilterConnection&) = delete;

    std::map<std::string, std::string> Variables;
    std::string Output;
    HTTP_FILTER_CONTEXT Context{};

private:
    static BOOL GetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer,
                                  LPDWORD size);
    static BOOL WriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD reserved);
};

// Copies `value` and its zero into an ISAPI value buffer of *size bytes, or reports the size it
// needs and fails, as servers do.
BOOL ReturnServerValue(const std::string& value, LPVOID buffer, LPDWORD size);

} // namespace zd::test
