#pragma once
// The echo form: one engine selector whose request handler answers with the decoded form as
// text/plain, so that whoever writes a form sees what arrived (uploads with size and SHA-256).

#include "engine/GenEng.h"
#include "platform/Classes.h"

#include <cstdint>
#include <string>

namespace zd {

class TFormEcho : public TForm {
public:
    // The form with its engine selector and settings. Loading the form (StartKitProgram) creates
    // the engine, which serves the request of a CGI process at once and, in NormalMode, ends the
    // process.
    TFormEcho(TComponent* owner, std::int32_t autoReadLimit);

    // The response body for the current request of `engine`: one CR LF-terminated line per field.
    static std::string EchoPage(const THttpEngine& engine);

private:
    void EchoRequest(THttpEngine* sender);

    std::int32_t FAutoReadLimit;
};

// Size and SHA-256 (lower-case hexadecimal) of a file's bytes, with libcrypto loaded on first use.
// Throws EFOpenError, EInOutError, or Exception when libcrypto cannot be loaded.
struct FileDigest {
    std::int64_t Size = 0;
    std::string Sha256;
};
FileDigest DigestFile(const std::string& path);

// Program entry shared by formecho and cgitest: the kit's start with the echo form, shut-down. The
// exit code is 0 after a served request (normally never returned: the engine ends the process), 1
// otherwise. Started with a listening socket as its standard input, the program serves FastCGI
// on it until SIGTERM (exit code 0).
int RunEchoProgram(int argc, char** argv, std::int32_t autoReadLimit, const char* programName);

} // namespace zd
