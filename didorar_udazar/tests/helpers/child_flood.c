/* Writes argv[1] bytes in one go and is killed by SIGALRM after argv[2] seconds, which
 * happens in the middle of the write when nobody reads. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    size_t n = argc > 1 ? strtoul(argv[1], NULL, 10) : 1000000;
    unsigned seconds = argc > 2 ? (unsigned)strtoul(argv[2], NULL, 10) : 1;
    char* buf = malloc(n);
    if (!buf) return 3;
    memset(buf, 'x', n);
    signal(SIGALRM, SIG_DFL);
    alarm(seconds);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(1, buf + done, n - done);
        if (w <= 0) return 4;
        done += (size_t)w;
    }
    return 0;
}
