#pragma once
// The ISAPI structures, callbacks and constants the engine exchanges with a web server, declared
// from the interface's published field names and order in the platform's native layout (LP64:
// DWORD 32 bits, pointers 64). The server calls the exports with the C calling convention.

#include <cstdint>

namespace zd {

using DWORD = std::uint32_t;
using BOOL = int;
using HCONN = void*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPSTR = char*;
using LPBYTE = unsigned char*;
using ULONG_PTR = std::uintptr_t;

inline constexpr BOOL ISAPI_TRUE = 1;
inline constexpr BOOL ISAPI_FALSE = 0;

// Major version 2, minor 0: what the extension and the filter report.
inline constexpr DWORD HSE_VERSION = 0x20000;
inline constexpr int HSE_MAX_EXT_DLL_NAME_LEN = 256;
inline constexpr int HSE_LOG_BUFFER_LEN = 80;
inline constexpr int SF_MAX_FILTER_DESC_LEN = 257;

inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_ERROR = 4;
inline constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
inline constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 1;
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 2;

inline constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;
inline constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x400;
inline constexpr DWORD SF_NOTIFY_PREPROC_HEADERS = 0x4000;
inline constexpr DWORD SF_NOTIFY_READ_RAW_DATA = 0x8000;

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

// The server's callbacks of an extension call; the connection handle says which call.
using TEcbGetServerVariable = BOOL (*)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                                       LPDWORD lpdwSize);
using TEcbWriteClient = BOOL (*)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
using TEcbReadClient = BOOL (*)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
using TEcbServerSupportFunction = BOOL (*)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                           LPDWORD lpdwSize, LPDWORD lpdwDataType);

struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;
    TEcbGetServerVariable GetServerVariable;
    TEcbWriteClient WriteClient;
    TEcbReadClient ReadClient;
    TEcbServerSupportFunction ServerSupportFunction;
};

struct HTTP_FILTER_VERSION {
    DWORD dwServerFilterVersion;
    DWORD dwFilterVersion;
    char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
    DWORD dwFlags;
};

struct HTTP_FILTER_CONTEXT;

// The server's callbacks of a filter notification.
using TFilterGetServerVariable = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszVariableName,
                                          LPVOID lpvBuffer, LPDWORD lpdwSize);
using TFilterAddResponseHeaders = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, LPSTR lpszHeaders,
                                           DWORD dwReserved);
using TFilterWriteClient = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer, LPDWORD lpdwBytes,
                                    DWORD dwReserved);
using TFilterAllocMem = LPVOID (*)(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
using TFilterServerSupportFunction = BOOL (*)(HTTP_FILTER_CONTEXT* pfc, DWORD sfReq, LPVOID pData,
                                              ULONG_PTR ul1, ULONG_PTR ul2);

struct HTTP_FILTER_CONTEXT {
    DWORD cbSize;
    DWORD Revision;
    LPVOID ServerContext;
    DWORD ulReserved;
    BOOL fIsSecurePort;
    LPVOID pFilterContext;
    TFilterGetServerVariable GetServerVariable;
    TFilterAddResponseHeaders AddResponseHeaders;
    TFilterWriteClient WriteClient;
    TFilterAllocMem AllocMem;
    TFilterServerSupportFunction ServerSupportFunction;
};

struct HTTP_FILTER_RAW_DATA {
    LPVOID pvInData;
    DWORD cbInData;
    DWORD cbInBuffer;
    DWORD dwReserved;
};

} // namespace zd

// The five exports a server looks up by name. They hand over to IsapiEng; no exception leaves
// them.
extern "C" {
zd::BOOL GetExtensionVersion(zd::HSE_VERSION_INFO* pVer);
zd::DWORD HttpExtensionProc(zd::EXTENSION_CONTROL_BLOCK* ECB);
zd::BOOL GetFilterVersion(zd::HTTP_FILTER_VERSION* pVer);
zd::DWORD HttpFilterProc(zd::HTTP_FILTER_CONTEXT* pfc, zd::DWORD notificationType,
                         void* pvNotification);
zd::BOOL TerminateExtension(zd::DWORD dwFlags);
}
