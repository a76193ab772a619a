/* The process-start floor for CGI benchmarks: the least a CGI program can do is to be started,
 * print a fixed page and end. Anything formecho spends beyond this is its own start-up and work. */
#include <string.h>
#include <unistd.h>

int main(void) {
    static const char page[] = "Content-Type: text/plain\r\n\r\nfloor\r\n";
    const char* p = page;
    size_t left = sizeof page - 1;
    while (left > 0) {
        const ssize_t n = write(1, p, left);
        if (n <= 0) {
            return 1;
        }
        p += n;
        left -= (size_t)n;
    }
    return 0;
}
