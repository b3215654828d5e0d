// The launcher: runs one program on a pseudo-terminal of its own with exactly the environment
// and working directory named on its command line, relays the user's terminal to it and
// exits with its status.
#pragma once

#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "didorar_udazar/utilities.hpp"

namespace launcher {

// The command line read into its three parts.
struct command_line {
    std::vector<std::string> cmdline;  // the program word and its arguments
    std::vector<std::string> cdto;     // the directory words of every CD section
    didorar_udazar::environment env;   // the assignments of every ENV section
};

// A word of an ENV section as (name, value), or absent when it is no assignment.
std::optional<std::pair<std::string, std::string>> parse_assignment(const std::string& word);

// Reads the words (the arguments after the program's own name) left to right.
command_line parse(const std::vector<std::string>& words);

// The whole run: messages to out, the failure report to err; returns the process's exit
// status. A failure of the start or of the relay is reported and gives 1; in the child, a
// failed execution takes the same road and returns 1 there.
int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The report of a failure that ends the process: its kind, its text and, for the
// controller's own failures, the call stack.
void report_failure(const std::exception& e, std::ostream& err);

// The process entry: argv as given to main; returns the exit status.
int main(int argc, char** argv);

}  // namespace launcher
