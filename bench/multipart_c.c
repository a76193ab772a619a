/* Yardstick: a plain memchr-based multipart parser. Reads the body from standard input, finds
 * each "\r\n--boundary" by memchr on '\r' and memcmp, writes file parts into DIR/c-upload.tmp.
 * Usage: multipart_c DIR < body. Prints MB/s and peak memory. */
#define _GNU_SOURCE /* memmem */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* The read window is Cap bytes (128 KiB); reads never fill past Cap. */
enum { Cap = 1 << 17 };
static char buf[Cap + 256];

int main(int argc, char** argv) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    char delim[256] = "\r\n";
    size_t have = 0, total = 0, dlen = 0;
    FILE* out = NULL;
    int eof = 0, headers = 0;
    char path[4096];
    snprintf(path, sizeof path, "%s/c-upload.tmp", argc > 1 ? argv[1] : ".");
    for (;;) {
        if (!eof && have < Cap) {
            ssize_t n = read(0, buf + have, Cap - have);
            if (n <= 0)
                eof = 1;
            else {
                have += (size_t)n;
                total += (size_t)n;
            }
        }
        /* The body's first line is "--boundary"; "\r\n" is put in front so that a match also
           consumes the line end that closes the previous part's data. For example, the line
           "--b\r\n" gives the delimiter "\r\n--b" with dlen 5. */
        if (dlen == 0) { /* first line is the delimiter */
            char* nl = memchr(buf, '\n', have);
            if (!nl) {
                if (eof)
                    break;
                continue;
            }
            size_t l = (size_t)(nl - buf);
            if (l && buf[l - 1] == '\r')
                --l;
            memcpy(delim + 2, buf, l);
            dlen = l + 2;
            headers = 1;
            memmove(buf, nl + 1, have - (size_t)(nl + 1 - buf));
            have -= (size_t)(nl + 1 - buf);
            continue;
        }
        if (headers) { /* part headers end at the empty line */
            char* end = memmem(buf, have, "\r\n\r\n", 4);
            if (!end) {
                if (eof)
                    break;
                continue;
            }
            /* Only this part's own headers are searched; every file part reopens the same path
               with "wb", so a later file part overwrites an earlier one. */
            int file = memmem(buf, (size_t)(end - buf), "filename=\"", 10) != NULL;
            if (out)
                fclose(out);
            out = file ? fopen(path, "wb") : NULL;
            have -= (size_t)(end + 4 - buf);
            memmove(buf, end + 4, have);
            headers = 0;
            continue;
        }
        char* p = buf;
        char* hit = NULL;
        /* A candidate '\r' that has fewer than dlen bytes after it cannot be checked yet, so the
           scan stops there and waits for more input. */
        while ((p = memchr(p, '\r', have - (size_t)(p - buf))) != NULL) {
            if ((size_t)(buf + have - p) < dlen)
                break;
            if (memcmp(p, delim, dlen) == 0) {
                hit = p;
                break;
            }
            ++p;
        }
        /* Without a match, the last dlen bytes stay in the buffer so that a delimiter split across
           two reads is found next time. With have 1000 and dlen 30, 970 bytes are written and 30
           are kept. */
        size_t keep = hit ? 0 : (have > dlen ? dlen : have);
        size_t take = hit ? (size_t)(hit - buf) : have - keep;
        if (out)
            fwrite(buf, 1, take, out);
        if (hit) {
            take += dlen;
            headers = 1;
        }
        have -= take;
        memmove(buf, buf + take, have);
        /* Input is over, and only the held-back tail, too short for a delimiter, remains. */
        if (eof && !hit && have <= dlen)
            break;
    }
    if (out)
        fclose(out);
    /* The output is removed, so repeated runs leave nothing behind. */
    unlink(path);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("c-yardstick: %.1f MB in %.3f s = %.0f MB/s, peak memory %ld KB\n", (double)total / 1e6,
           s, (double)total / 1e6 / s, ru.ru_maxrss);
    return 0;
}
