// Uses the library the way an outside program would: through its chief header only.
#include <didorar_udazar/didorar_udazar.hpp>

#include <iostream>
#include <string>
#include <vector>

int main() {
    // Two blanks in a row must not yield an empty word, single quotes keep the blank in "a b", and
    // double quotes keep the apostrophe in "c'd".
    const std::vector<std::string> want = {"ls", "-l", "a b", "c'd"};
    auto got = didorar_udazar::split_command_line("ls  -l 'a b' \"c'd\"");
    if (got != want) {
        std::cerr << "split_command_line gave " << got.size() << " words\n";
        return 1;
    }
    auto sh = didorar_udazar::which("sh");
    // The result is tested before it is dereferenced, and an empty path counts as a failure too.
    if (!sh || sh->empty()) {
        std::cerr << "which(\"sh\") found nothing\n";
        return 1;
    }
    if (didorar_udazar::which("no-such-program-here")) {
        std::cerr << "which found a program that does not exist\n";
        return 1;
    }
    std::cout << "consumer ok: " << *sh << "\n";
    return 0;
}
