// Reading the launcher's command line, and its messages for the failures that come before any
// child exists (these run in-process: nothing is forked on these roads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher.hpp"

namespace {

using ::testing::HasSubstr;
using words_t = std::vector<std::string>;
using assignment = std::optional<std::pair<std::string, std::string>>;

// One row for parse_assignment: the word passed in and the name and value it must give. A nullopt
// in expected means that the word is no assignment and has to be refused.
struct assignment_case {
    std::string word;
    assignment expected;
};

// googletest calls this to show the parameter when a case fails. Line breaks and bytes outside
// printable ASCII are written as escapes, so a row such as "A=x\r" stays readable in the log and
// can't be mistaken for "A=x".
std::ostream& operator<<(std::ostream& os, const assignment_case& c) {
    os << '"';
    // The loop variable is unsigned because plain char may be signed: the byte 0xff would then
    // become -1 and int(ch) would print as ffffffff instead of ff.
    for (unsigned char ch : c.word) {
        if (ch == '\n')
            os << "\\n";
        else if (ch == '\r')
            os << "\\r";
        else if (ch < 0x20 || ch >= 0x7f)
            os << "\\x" << std::hex << int(ch) << std::dec;
        else
            os << ch;
    }
    return os << '"';
}

class AssignmentWord : public ::testing::TestWithParam<assignment_case> {};

// Comparing the optionals as a whole covers both outcomes: a pair must match in name and value,
// and a refused word must give nullopt rather than a pair of empty strings.
TEST_P(AssignmentWord, SplitsAtFirstEqualsOrIsDropped) {
    const assignment_case& c = GetParam();
    EXPECT_EQ(launcher::parse_assignment(c.word), c.expected);
}

using kv = std::pair<std::string, std::string>;

// No name generator is passed, since the words hold characters that test names can't have. The
// cases are therefore numbered by position, and a row put in the middle renumbers those after it.
// The split takes the first "=", so "A=B=C" gives the name "A" and the value "B=C", while "==" is
// refused because nothing stands before its first "=".
INSTANTIATE_TEST_SUITE_P(
    Table, AssignmentWord,
    ::testing::Values(
        assignment_case{"A=1", kv{"A", "1"}}, assignment_case{"A=", kv{"A", ""}},
        assignment_case{"A=B=C", kv{"A", "B=C"}},
        assignment_case{"LONG_NAME=x y", kv{"LONG_NAME", "x y"}},
        assignment_case{"=x", std::nullopt}, assignment_case{"=", std::nullopt},
        assignment_case{"==", std::nullopt}, assignment_case{"AB", std::nullopt},
        assignment_case{"", std::nullopt},
        // Carriage returns are ordinary value bytes.
        assignment_case{"A=x\r", kv{"A", "x\r"}}, assignment_case{"A=\r\n", kv{"A", "\r"}},
        // One final line feed is allowed and is not part of the value; any other is not.
        assignment_case{"A=x\n", kv{"A", "x"}}, assignment_case{"A=\n", kv{"A", ""}},
        assignment_case{"A=x\ny", std::nullopt}, assignment_case{"A=x\n\n", std::nullopt},
        assignment_case{"A=\nx", std::nullopt},
        // The name is anything but "=", line breaks included.
        assignment_case{"A\nB=v", kv{"A\nB", "v"}}, assignment_case{"\n=v", kv{"\n", "v"}},
        assignment_case{"A\n=v\n", kv{"A\n", "v"}}, assignment_case{" A =v", kv{" A ", "v"}},
        // Bytes that are not UTF-8 are kept as they are.
        assignment_case{"A=\xff\xfe", kv{"A", "\xff\xfe"}},
        assignment_case{"\xc3=\xa9", kv{"\xc3", "\xa9"}}));

// One command line and what parse must make of it. The label becomes part of the test's name, so
// it has to be unique in the table and made of letters, digits and underscores.
struct parse_case {
    const char* label;
    words_t words;
    words_t cmdline;
    // Words from every CD section, in the order given and not joined: two sections with "/a" and
    // "/b" give two entries here.
    words_t cdto;
    didorar_udazar::environment env;
};

// Prints the label alone, which is enough to find the row; without this operator googletest would
// fall back to a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const parse_case& c) {
    return os << c.label;
}

class CommandLine : public ::testing::TestWithParam<parse_case> {};

// All three results are checked with EXPECT, so a single run shows whether a wrong word was lost
// or merely landed in another section.
TEST_P(CommandLine, ReadsSectionsAndProgram) {
    const parse_case& c = GetParam();
    launcher::command_line got = launcher::parse(c.words);
    EXPECT_EQ(got.cmdline, c.cmdline);
    EXPECT_EQ(got.cdto, c.cdto);
    EXPECT_EQ(got.env, c.env) << "names, values and their order";
}

// A section runs up to the next "--" or, if there is none, to the end of the words, which leaves
// no program. Outside a section one "--" is skipped and all that follows is the program: {"--",
// "--"} gives the program "--". A repeated name keeps its first place and takes the last value, so
// B=1, A=1 and then B=3 end as B=3, A=1. Words that are not assignments, such as "=z", are dropped
// without an error.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        parse_case{"nothing", {}, {}, {}, {}}, parse_case{"program_only", {"ls"}, {"ls"}, {}, {}},
        parse_case{"program_with_args", {"ls", "-l", "/tmp"}, {"ls", "-l", "/tmp"}, {}, {}},
        parse_case{"words_kept_verbatim", {" ls ", ""}, {" ls ", ""}, {}, {}},
        parse_case{"empty_program_word", {""}, {""}, {}, {}},
        parse_case{"cd_section", {"CD", "/tmp", "--", "ls"}, {"ls"}, {"/tmp"}, {}},
        parse_case{"cd_words_kept_apart",
                   {"CD", "/tmp/my", "dir", "--", "ls"},
                   {"ls"},
                   {"/tmp/my", "dir"},
                   {}},
        parse_case{"two_cd_sections",
                   {"CD", "/a", "--", "CD", "/b", "--", "ls"},
                   {"ls"},
                   {"/a", "/b"},
                   {}},
        parse_case{"empty_sections", {"CD", "--", "ENV", "--", "ls"}, {"ls"}, {}, {}},
        parse_case{"cd_unclosed", {"CD", "/tmp"}, {}, {"/tmp"}, {}},
        parse_case{
            "cd_unclosed_takes_all", {"CD", "/tmp", "ls", "-l"}, {}, {"/tmp", "ls", "-l"}, {}},
        parse_case{"keywords_inside_cd",
                   {"CD", "ENV", "CD", "A=1", "--", "p"},
                   {"p"},
                   {"ENV", "CD", "A=1"},
                   {}},
        parse_case{
            "env_section", {"ENV", "A=1", "B=2", "--", "p"}, {"p"}, {}, {{"A", "1"}, {"B", "2"}}},
        parse_case{"env_unclosed_drops_program", {"ENV", "A=1", "ls"}, {}, {}, {{"A", "1"}}},
        parse_case{"keywords_inside_env_dropped",
                   {"ENV", "CD", "ENV", "A=1", "--", "p"},
                   {"p"},
                   {},
                   {{"A", "1"}}},
        parse_case{"env_replaces_in_place",
                   {"ENV", "A=1", "A=2", "B=x=y", "=z", "C=", "--", "env"},
                   {"env"},
                   {},
                   {{"A", "2"}, {"B", "x=y"}, {"C", ""}}},
        parse_case{"env_across_sections",
                   {"ENV", "B=1", "A=1", "--", "ENV", "B=3", "--", "p"},
                   {"p"},
                   {},
                   {{"B", "3"}, {"A", "1"}}},
        parse_case{"env_line_feeds",
                   {"ENV", "A=v\n", "B=x\ny", "N\nM=1", "--", "p"},
                   {"p"},
                   {},
                   {{"A", "v"}, {"N\nM", "1"}}},
        parse_case{"sections_any_order",
                   {"ENV", "A=1", "--", "CD", "/x", "--", "ENV", "B=2", "--", "CD", "y", "--",
                    "prog", "a"},
                   {"prog", "a"},
                   {"/x", "y"},
                   {{"A", "1"}, {"B", "2"}}},
        parse_case{"lone_separator", {"--"}, {}, {}, {}},
        parse_case{"separator_then_keyword", {"--", "CD"}, {"CD"}, {}, {}},
        parse_case{"separator_twice", {"--", "--"}, {"--"}, {}, {}},
        parse_case{"separator_before_program",
                   {"ENV", "--", "--", "/bin/sh", "-c", "exit 3"},
                   {"/bin/sh", "-c", "exit 3"},
                   {},
                   {}},
        parse_case{"keywords_after_program_are_args",
                   {"ls", "CD", "--", "ENV", "A=1"},
                   {"ls", "CD", "--", "ENV", "A=1"},
                   {},
                   {}},
        parse_case{"keywords_case_sensitive",
                   {"cd", "/tmp", "--", "ls"},
                   {"cd", "/tmp", "--", "ls"},
                   {},
                   {}},
        parse_case{
            "keywords_case_sensitive_env", {"Env", "A=1", "--"}, {"Env", "A=1", "--"}, {}, {}},
        parse_case{"empty_section_after_others",
                   {"CD", "/a", "--", "ENV", "A=1", "--", "CD", "--", "x"},
                   {"x"},
                   {"/a"},
                   {{"A", "1"}}}),
    [](const ::testing::TestParamInfo<parse_case>& i) { return std::string(i.param.label); });

// The early roads: what reaches standard output and standard error, and the status. Only
// roads that end before the fork belong here: a forked copy of this test process would run on.
struct early_case {
    const char* label;
    // Must fail before the fork on any machine that runs the tests, so a program named here may
    // not exist on the search path.
    words_t words;
    // Compared in full, final line feed included, unlike err_has, whose entries need only occur
    // somewhere in the report.
    std::string out;
    std::vector<std::string> err_has;  // empty: nothing at all on standard error
};

std::ostream& operator<<(std::ostream& os, const early_case& c) {
    return os << c.label;
}

class EarlyFailure : public ::testing::TestWithParam<early_case> {};

// The string streams stand in for standard output and standard error, so both texts can be read
// back after run returns. The status has no field in the row because each of these failures must
// give 1.
TEST_P(EarlyFailure, MessageReportAndStatus) {
    const early_case& c = GetParam();
    std::ostringstream out, err;
    EXPECT_EQ(launcher::run(c.words, out, err), 1);
    EXPECT_EQ(out.str(), c.out);
    // An empty list needs its own check: the loop below would run zero times and pass whatever had
    // been written to standard error.
    if (c.err_has.empty()) {
        EXPECT_EQ(err.str(), "");
    } else {
        for (const std::string& s : c.err_has) EXPECT_THAT(err.str(), HasSubstr(s));
    }
}

// No words at all and words that leave no program have different messages, and both keep standard
// error empty. The lookup failures write the message to standard output and a report to standard
// error as well. An empty program word still counts as a program, so {""} gets past the "No
// program" checks and fails later, with the out_of_range report.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyFailure,
    ::testing::Values(
        early_case{"no_words", {}, "No program specified\n", {}},
        early_case{"cd_unclosed", {"CD", "/tmp"}, "No program to run!\n", {}},
        early_case{"env_unclosed", {"ENV", "A=1", "ls"}, "No program to run!\n", {}},
        early_case{"lone_separator", {"--"}, "No program to run!\n", {}},
        early_case{"closed_sections_only",
                   {"CD", "/tmp", "--", "ENV", "A=1", "--"},
                   "No program to run!\n",
                   {}},
        early_case{"not_found",
                   {"no-such-program-h3q"},
                   "Failed to launch the program: The command was not found or was not "
                   "executable: no-such-program-h3q.\n",
                   {"ExceptionZazadiv",
                    "The command was not found or was not executable: no-such-program-h3q."}},
        // With arguments the program word is not split, so "ls -l" is looked up whole.
        early_case{"word_with_blank_and_args",
                   {"ls -l", "/tmp"},
                   "Failed to launch the program: The command was not found or was not "
                   "executable: ls -l.\n",
                   {"ExceptionZazadiv", "ls -l."}},
        early_case{"empty_program_word",
                   {""},
                   "Failed to launch the program: list index out of range\n",
                   {"out_of_range", "list index out of range"}}),
    [](const ::testing::TestParamInfo<early_case>& i) { return std::string(i.param.label); });

}  // namespace
