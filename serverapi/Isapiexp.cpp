// The five functions an ISAPI server looks up by name. Each hands its arguments to IsapiEng; a
// C caller cannot take an exception, so whatever IsapiEng does not report itself ends here.

#include "engine/HttpEng.h"
#include "serverapi/IsapiEng.h"
#include "serverapi/isapi.h"

#define ZD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void LogEscaped(const char* entry) noexcept {
    try {
        zd::WriteLogLine(std::string("Isapiexp: ") + entry + ": unexpected exception");
    } catch (...) {
        // Out of memory for the line: the caller's result says enough.
    }
}

} // namespace

ZD_EXPORT zd::BOOL GetExtensionVersion(zd::HSE_VERSION_INFO* pVer) {
    try {
        return zd::IsapiGetExtensionVersion(pVer);
    } catch (...) {
        LogEscaped("GetExtensionVersion");
        return zd::ISAPI_FALSE;
    }
}

ZD_EXPORT zd::DWORD HttpExtensionProc(zd::EXTENSION_CONTROL_BLOCK* ECB) {
    try {
        return zd::IsapiHttpExtensionProc(ECB);
    } catch (...) {
        LogEscaped("HttpExtensionProc");
        return zd::HSE_STATUS_ERROR;
    }
}

ZD_EXPORT zd::BOOL GetFilterVersion(zd::HTTP_FILTER_VERSION* pVer) {
    try {
        return zd::IsapiGetFilterVersion(pVer);
    } catch (...) {
        LogEscaped("GetFilterVersion");
        return zd::ISAPI_FALSE;
    }
}

ZD_EXPORT zd::DWORD HttpFilterProc(zd::HTTP_FILTER_CONTEXT* pfc, zd::DWORD notificationType,
                                   void* pvNotification) {
    try {
        return zd::IsapiHttpFilterProc(pfc, notificationType, pvNotification);
    } catch (...) {
        LogEscaped("HttpFilterProc");
        return zd::SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
}

ZD_EXPORT zd::BOOL TerminateExtension(zd::DWORD dwFlags) {
    try {
        return zd::IsapiTerminateExtension(dwFlags);
    } catch (...) {
        LogEscaped("TerminateExtension");
        return zd::ISAPI_TRUE;
    }
}
