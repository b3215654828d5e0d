/* Writes argv[1] every argv[2] milliseconds, argv[3] times (0 or missing: until killed). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : ".";
    long ms = argc > 2 ? strtol(argv[2], NULL, 10) : 50;
    long count = argc > 3 ? strtol(argv[3], NULL, 10) : 0;
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    for (long i = 0; count == 0 || i < count; ++i) {
        if (write(1, text, strlen(text)) < 0) return 1;
        nanosleep(&pause, NULL);
    }
    return 0;
}
