// Takes a known number of bytes from its terminal and says when it has them all: "R" once its
// terminal is in raw mode without echo, "D" after the last byte. Raw mode keeps the line
// discipline from holding input back or echoing it into the sender's way.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    long long want = argc > 1 ? std::atoll(argv[1]) : 0;
    termios t{};
    if (tcgetattr(0, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    if (write(1, "R", 1) != 1) return 1;
    static char buf[65536];
    long long got = 0;
    while (got < want) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        got += n;
    }
    return write(1, "D", 1) == 1 ? 0 : 1;
}
