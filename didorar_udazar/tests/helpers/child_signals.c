/* A child that stays alive until a signal ends it. "hup": SIGHUP back to its default action,
 * so that a hang-up ends it. "stubborn": SIGHUP, SIGCONT and SIGINT ignored. Prints "ready"
 * once its dispositions are in place. An alarm ends it in any case after a minute. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "hup") == 0) {
        signal(SIGHUP, SIG_DFL);
    } else if (strcmp(mode, "stubborn") == 0) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGCONT, SIG_IGN);
        signal(SIGINT, SIG_IGN);
    } else {
        fprintf(stderr, "usage: child_signals hup|stubborn\n");
        return 2;
    }
    alarm(60);
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
