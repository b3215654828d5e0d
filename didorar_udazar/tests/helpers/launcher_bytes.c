/* Puts its terminal into raw mode, prints "READY", then prints each byte it reads as two hex
 * digits and a blank. argv[1]: a byte (its first character) that ends the program with
 * status 0 once printed, or "-" for none. argv[2], when given: a file that receives every
 * chunk raw as soon as it is read, so that a test sees what arrived even when the program is
 * ended before its output is relayed. A failed read (the terminal hung up) ends it with 1. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int quit = argc > 1 && strcmp(argv[1], "-") != 0 ? (unsigned char)argv[1][0] : -1;
    int log = argc > 2 ? open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    printf("READY\r\n");
    fflush(stdout);
    for (;;) {
        unsigned char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        if (log >= 0 && write(log, buf, (size_t)n) != n) return 2;
        int done = 0;
        for (ssize_t i = 0; i < n; ++i) {
            printf("%02x ", buf[i]);
            if (buf[i] == quit) done = 1;
        }
        fflush(stdout);
        if (done) return 0;
    }
}
