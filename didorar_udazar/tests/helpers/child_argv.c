/* Prints its argument vector, each element in brackets, on one line. */
#include <stdio.h>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) printf("[%s]", argv[i]);
    printf("\n");
    return 0;
}
