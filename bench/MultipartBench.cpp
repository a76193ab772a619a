// Parses a multipart body from standard input (a pipe, as a CGI program gets it) with the kit's
// reader and reports throughput and peak memory.
// Usage: MultipartBench CONTENT_LENGTH DIR [CONTENT_TYPE] < body
#include "engine/FormData.h"
#include "engine/Multipart.h"
#include "platform/Files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// Exits with 2 when CONTENT_LENGTH or DIR is missing. Otherwise it exits with 1 unless the parse
// succeeds and yields exactly one file and a field "y" equal to "bye", and with 0 when it does.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: MultipartBench CONTENT_LENGTH DIR [CONTENT_TYPE] < body\n");
        return 2;
    }
    const std::string dir = argv[2];
    const auto started = std::chrono::steady_clock::now();
    std::int64_t total = 0;
    int names = 0;
    zd::MultipartSource source;
    source.ContentLength = std::atoll(argv[1]);
    if (argc > 3) {
        source.ContentType = argv[3];
    }
    // Reads descriptor 0 directly and retries only when a signal interrupts the call. The total
    // counts only bytes actually delivered: an error (-1) or end of input (0) adds nothing and is
    // handed back to the reader unchanged.
    source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
        for (;;) {
            const ssize_t n = ::read(0, buffer, static_cast<std::size_t>(count));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            total += n > 0 ? n : 0;
            return static_cast<std::int32_t>(n);
        }
    };
    // Each temporary file takes the next number from the counter shared with this closure, so two
    // uploads in one body never get the same name; the name passed in is ignored.
    source.TempFileName = [&](std::string_view) {
        return dir + "/zd-upload-" + std::to_string(++names) + ".tmp";
    };
    source.Log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    std::string form;
    std::vector<std::string> files;
    bool ok = zd::ReadMultipart(source, form, files);
    // The result must be whole, or the figure means nothing.
    std::int64_t fileBytes = 0;
    // Every file the reader produced is measured and then deleted, so repeated runs leave nothing
    // behind in DIR.
    for (const std::string& file : files) {
        fileBytes += zd::FileHandle::Open(file, zd::FileAccess::Read).Size();
        zd::DeleteFile(file);
    }
    ok = ok && zd::LookupField("y", form, "") == "bye" && files.size() == 1;
    // The elapsed time covers the parse and the file cleanup above, not the reads alone.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Throughput is bytes read divided by elapsed seconds. For example, 50,000,000 bytes in 0.25 s
    // print 50.0 MB and 200 MB/s; on Linux ru_maxrss is reported in kilobytes.
    std::printf(
        "zd-reader:   %.1f MB in %.3f s = %.0f MB/s, peak memory %ld KB, file %lld bytes%s\n",
        static_cast<double>(total) / 1e6, seconds, static_cast<double>(total) / 1e6 / seconds,
        usage.ru_maxrss, static_cast<long long>(fileBytes), ok ? "" : " (FAILED)");
    return ok ? 0 : 1;
}
