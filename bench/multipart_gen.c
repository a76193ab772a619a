/* Writes a multipart/form-data body to standard output: a text field, then a file part of the
 * given size in pseudo-random bytes, then a closing field. Usage: multipart_gen BYTES */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void put(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) {
            exit(1);
        }
        p += w;
        n -= (size_t)w;
    }
}

int main(int argc, char** argv) {
    static const char head[] =
        "------zdbench7MA4YWxkTrZu0gW\r\nContent-Disposition: form-data; "
        "name=\"x\"\r\n\r\nhello\r\n"
        "------zdbench7MA4YWxkTrZu0gW\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"upload.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    static const char tail[] =
        "\r\n------zdbench7MA4YWxkTrZu0gW\r\nContent-Disposition: "
        "form-data; name=\"y\"\r\n\r\nbye\r\n------zdbench7MA4YWxkTrZu0gW--\r\n";
    static uint64_t block[8192];
    long long left = argc > 1 ? atoll(argv[1]) : 0;
    uint64_t s = 88172645463325252ull;
    put(head, sizeof head - 1);
    while (left > 0) {
        for (size_t i = 0; i < sizeof block / 8; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            block[i] = s;
        }
        size_t n = left < (long long)sizeof block ? (size_t)left : sizeof block;
        put((const char*)block, n);
        left -= (long long)n;
    }
    put(tail, sizeof tail - 1);
    return 0;
}
