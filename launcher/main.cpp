/*
 * The process entry only forwards its arguments to launcher::main and returns its status.
 */
#include "launcher.hpp"

int main(int argc, char** argv) {
    return launcher::main(argc, argv);
}
