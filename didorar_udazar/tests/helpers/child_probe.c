/* Reports what the program found at its start: window size, SIGHUP disposition, open
 * descriptors above 2 and whether it leads its own session on its terminal. With "hold" it
 * then prints the window size again for every line it reads, until end of input. */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void print_size(void) {
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    if (ioctl(0, TIOCGWINSZ, &ws) != 0)
        printf("rows=? cols=?\n");
    else
        printf("rows=%u cols=%u\n", ws.ws_row, ws.ws_col);
    fflush(stdout);
}

int main(int argc, char** argv) {
    print_size();

    struct sigaction sa;
    sigaction(SIGHUP, NULL, &sa);
    printf("sighup=%s\n", sa.sa_handler == SIG_IGN ? "ignored" : "not-ignored");

    printf("fds=");
    DIR* d = opendir("/proc/self/fd");
    int self = d ? dirfd(d) : -1;
    const char* sep = "";
    struct dirent* e;
    while (d && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != self) {
            printf("%s%d", sep, fd);
            sep = ",";
        }
    }
    if (d) closedir(d);
    printf("\n");

    int leader = getsid(0) == getpid() && tcgetpgrp(0) == getpgrp();
    printf("session=%s\n", leader ? "leader" : "other");
    printf("end\n");
    fflush(stdout);

    if (argc > 1 && strcmp(argv[1], "hold") == 0) {
        char line[256];
        while (fgets(line, sizeof line, stdin) != NULL) print_size();
    }
    return 0;
}
