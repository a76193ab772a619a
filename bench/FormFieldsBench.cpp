// What the form costs a request with many fields: the standard CGI engine's form data set once,
// then every field name listed and every field looked up, as the quiz mail does.
// Usage: FormFieldsBench [fields] [runs]
#include "cgi/CgiSEng.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int fields = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string data;
    for (int i = 0; i < fields; ++i) {
        data.append(i == 0 ? "" : "&").append("field").append(std::to_string(i));
        data.append("=v").append(std::to_string(i));
    }
    zd::TCGIStdEngine engine(nullptr);
    std::vector<double> times;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        const auto started = std::chrono::steady_clock::now();
        zd::ThreadRequestState().FormData = data;
        const std::vector<std::string> names = engine.GetFieldNames();
        std::size_t bytes = 0;
        for (const std::string& name : names) {
            bytes += engine.GetField(name, "").size();
        }
        // A look-up of a name that is not there, as the handler makes for missing fields.
        ok = ok && engine.GetField("MailMarksTo", "none") == "none";
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
        ok = ok && names.size() == static_cast<std::size_t>(fields) && bytes > 0;
    }
    std::sort(times.begin(), times.end());
    std::printf("%d fields (%zu bytes): names and every look-up in %.2f ms (best of %d; median "
                "%.2f ms, worst %.2f ms)%s\n",
                fields, data.size(), times.front(), runs, times[times.size() / 2], times.back(),
                ok ? "" : " (FAILED)");
    return ok ? 0 : 1;
}
