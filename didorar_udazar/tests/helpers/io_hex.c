/* Puts its terminal into raw mode and prints each byte it reads as two hex digits and a
 * blank, so that a test sees exactly which bytes arrived. argv[1], when given, names a byte
 * (its first character) that ends the program with status 0 once it has been printed. */
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int quit = argc > 1 ? (unsigned char)argv[1][0] : -1;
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
        int done = 0;
        for (ssize_t i = 0; i < n; ++i) {
            printf("%02x ", buf[i]);
            if (buf[i] == quit) done = 1;
        }
        fflush(stdout);
        if (done) return 0;
    }
}
