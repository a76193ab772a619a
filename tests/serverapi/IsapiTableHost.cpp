// An ISAPI server in one request, for the engine table: loads the module named on the command
// line, hands it the request that the environment and standard input describe (every environment
// variable is a server variable, as CGI names them), and prints what the module gave the client
// on standard output and "result=<HttpExtensionProc's value> status=<dwHttpStatusCode>" on
// standard error. Knobs: ModuleHostRequest.h.

#include "IsapiHost.h"
#include "ModuleHostRequest.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    using namespace zd;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE.so < body\n", argv[0]);
        return 2;
    }
    void* module = test::OpenModule(argv[1]);
    const auto version =
        reinterpret_cast<BOOL (*)(HSE_VERSION_INFO*)>(::dlsym(module, "GetExtensionVersion"));
    const auto extension =
        reinterpret_cast<DWORD (*)(EXTENSION_CONTROL_BLOCK*)>(::dlsym(module, "HttpExtensionProc"));
    HSE_VERSION_INFO info{};
    if (version == nullptr || extension == nullptr || version(&info) != ISAPI_TRUE) {
        std::fprintf(stderr, "the module is no ISAPI extension\n");
        return 2;
    }

    test::FakeIsapiRequest request;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            request.Variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    request.Query = test::HostEnv("QUERY_STRING");
    request.Body = test::ReadStandardInput();
    request.PreRead = test::HostKnob("ZD_HOST_PREREAD", request.Body.size());
    request.ReadLimit = test::HostKnob("ZD_HOST_READ_LIMIT", 4096);
    EXTENSION_CONTROL_BLOCK& ecb = request.Ecb();
    const DWORD result = extension(&ecb);

    test::WriteStandardOutput(request.Output);
    std::fprintf(stderr, "result=%u status=%u\n", result, ecb.dwHttpStatusCode);
    return 0;
}
