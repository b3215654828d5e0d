/* Lets go of its terminal (closes descriptors 0 to 2) and keeps running. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    printf("detached\n");
    fflush(stdout);
    close(0);
    close(1);
    close(2);
    alarm(60);
    for (;;) pause();
}
