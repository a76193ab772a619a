// A Netscape server in one request, for the engine table: loads the module named on the command
// line (which binds the stand-in server library, found through LD_LIBRARY_PATH), hands its
// service function the request that the environment and standard input describe, and prints what
// reached the client's descriptor on standard output and "result=<the service's value>" on
// standard error. Knobs: ModuleHostRequest.h.

#include "ModuleHostRequest.h"
#include "NsapiHost.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <utility>

int main(int argc, char** argv) {
    using namespace zd;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE.so < body\n", argv[0]);
        return 2;
    }
    void* module = test::OpenModule(argv[1]);
    const auto service =
        reinterpret_cast<int (*)(pblock*, Session*, Request*)>(::dlsym(module, "NsapiService"));
    const test::FakeNsLibrary library("libns-httpd30.so");
    if (service == nullptr || !library.Loaded()) {
        std::fprintf(stderr, "the module has no service function or bound no server library\n");
        return 2;
    }

    test::FakeNsRequest request(library);
    // A server names the request line's parts and the client's headers in lower case.
    const std::pair<const char*, const char*> reqpb[] = {{"REQUEST_METHOD", "method"},
                                                         {"SCRIPT_NAME", "uri"},
                                                         {"SERVER_PROTOCOL", "protocol"},
                                                         {"QUERY_STRING", "query"}};
    for (const auto& [variable, name] : reqpb) {
        if (!test::HostEnv(variable).empty()) {
            request.Set(name, test::HostEnv(variable));
        }
    }
    const std::pair<const char*, const char*> headers[] = {
        {"CONTENT_TYPE", "content-type"},  {"CONTENT_LENGTH", "content-length"},
        {"HTTP_USER_AGENT", "user-agent"}, {"HTTP_COOKIE", "cookie"},
        {"HTTP_REFERER", "referer"},       {"HTTP_HOST", "host"}};
    for (const auto& [variable, name] : headers) {
        if (std::getenv(variable) != nullptr) {
            request.Header(name, test::HostEnv(variable));
        }
    }
    library.Insert(request.Sn.client, "ip", test::HostEnv("REMOTE_ADDR"));
    const std::string body = test::ReadStandardInput();
    request.SetBody(body, test::HostKnob("ZD_HOST_PREREAD", body.size()),
                    static_cast<int>(test::HostKnob("ZD_HOST_READ_LIMIT", 4096)));
    const int result = service(request.Params, &request.Sn, &request.Rq);

    test::WriteStandardOutput(request.Output());
    std::fprintf(stderr, "result=%d\n", result);
    return 0;
}
