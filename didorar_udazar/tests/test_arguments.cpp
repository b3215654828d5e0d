// Start arguments that cannot reach the child as given are refused before anything happens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// One refused start for the table below. An absent cwd or env is handed to dz::spawn as absent, so
// each row sets only what its case is about.
struct bad_start {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<dz::environment> env;
    std::string names;  // the argument the failure must name
};

// gtest finds this overload by argument-dependent lookup and prints the row's name, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const bad_start& c, std::ostream* os) {
    *os << c.name;
}

// waitpid returns 0 while a child still runs and a process id for one that has ended, so only -1
// with ECHILD proves that this process has no child at all. A child left over by an earlier test
// in the same process would fail the check too.
bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class RefusedStart : public ::testing::TestWithParam<bad_start> {};

TEST_P(RefusedStart, NamesTheArgumentAndDoesNothing) {
    const bad_start& c = GetParam();
    const fs::path before = fs::current_path();
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    std::string what;
    try {
        dz::spawn s(c.command, c.args, 10, 2000, std::nullopt, nullptr, c.cwd, c.env);
        // This text cannot begin with the expected words, so a start that goes through fails the
        // prefix check below and shows what the child printed.
        what = "no failure; the child got: " + test_support::read_to_end(s);
    } catch (const std::invalid_argument& e) {
        what = e.what();
    } catch (const std::exception& e) {
        what = dz::failure_kind(e) + ": " + e.what();
    }
    // The stream gets its own buffer back before the first check, since out is local to this test
    // and failure reports must reach the real output.
    std::cout.rdbuf(old);
    // rfind with position 0 tests for a prefix, here for instance "The argument, cwd, must not ".
    EXPECT_EQ(what.rfind("The argument, " + c.names + ", must not ", 0), 0u) << what;
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(no_child_left());
}

const std::string printenv = "/usr/bin/env";

// The s suffix keeps the embedded NUL: "/bin/echo one\0two"s has 17 characters, while a plain
// literal turned into a string would end after the first 13.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedStart,
    ::testing::Values(
        bad_start{"nul_in_command_line", "/bin/echo one\0two"s, {}, {}, {}, "command"},
        bad_start{"nul_in_program", "/bin/echo\0x"s, {"a"}, {}, {}, "command"},
        bad_start{"nul_in_argument", "/bin/echo", {"ok", "one\0two"s}, {}, {}, "args"},
        bad_start{"nul_in_cwd", "/bin/pwd", {}, "/tmp\0/no-such-dir"s, {}, "cwd"},
        bad_start{"nul_in_env_name", printenv, {}, {}, dz::environment{{"A\0B"s, "1"}}, "env"},
        bad_start{"nul_in_env_value",
                  printenv,
                  {},
                  {},
                  dz::environment{{"OK", "1"}, {"A", "x\0y"s}},
                  "env"},
        bad_start{"equals_in_env_name", printenv, {}, {}, dz::environment{{"A=B", "C"}}, "env"},
        bad_start{"empty_env_name", printenv, {}, {}, dz::environment{{"", "C"}}, "env"},
        bad_start{"env_name_only_equals", printenv, {}, {}, dz::environment{{"=", ""}}, "env"}),
    [](const ::testing::TestParamInfo<bad_start>& i) { return std::string(i.param.name); });

// What is no NUL byte and no bad name still reaches the child unchanged.
TEST(AcceptedStart, EqualsInValuesAndOddNamesPass) {
    // Only the first equals sign separates name and value, so the name -x.y with the value == is
    // printed as -x.y===.
    dz::environment env{{"A", "B=C"}, {"LONG_NAME_1", ""}, {"-x.y", "=="}};
    dz::spawn s(printenv, {}, 10, 2000, std::nullopt, nullptr, std::nullopt, env);
    EXPECT_EQ(test_support::read_to_end(s), "A=B=C\r\nLONG_NAME_1=\r\n-x.y===\r\n");
}

// Blanks before the program add nothing, and a quoted empty argument at the end is kept.
TEST(AcceptedStart, CommandLineWithLeadingBlanksAndAQuotedEmptyLastArgument) {
    const std::string program = HELPERS_DIR "/child_argv";
    dz::spawn s("  " + program + " a '' ", {}, 10);
    EXPECT_EQ(test_support::read_to_end(s), "[" + program + "][a][]\r\n");
}

}  // namespace
