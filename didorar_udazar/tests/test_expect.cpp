// Waiting for patterns in a child's output: what each way of ending a wait leaves behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ios>
#include <limits>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::settle;
using test_support::sh;
using test_support::since;
using test_support::wait_dead;

std::string after_text(const dz::spawn& s) {
    if (!s.after || !std::holds_alternative<std::string>(*s.after)) return "<not data>";
    return std::get<std::string>(*s.after);
}

bool after_is_eof(const dz::spawn& s) {
    return s.after && std::holds_alternative<dz::eof_marker_t>(*s.after);
}
bool after_is_timeout(const dz::spawn& s) {
    return s.after && std::holds_alternative<dz::timeout_marker_t>(*s.after);
}

// compare cuts its range at the end of s, so a string shorter than the prefix just compares
// unequal and needs no length check.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}
// The length check has to come first: with a shorter s the unsigned subtraction would wrap round
// and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The two time-out texts tell which part gave up: a read that got no data in its time, or the
// wait's loop, which found its deadline passed between reads. The tests below use them to pin down
// the road taken.
const std::string eof_read_text = "End Of File (EOF) in read_nonblocking()";
const std::string timeout_read_text = "Timeout exceeded in read_nonblocking().";
const std::string timeout_loop_text = "Timeout exceeded in expect_any().";

}  // namespace

// With no patterns nothing can match, so the wait reads to the end and fails there. All the output
// moves to before and buffer is left empty, unlike at a time-out, which keeps the data in both.
TEST(ExpectEnd, AbsentListReadsToEofAndFailsWithAllDataInBefore) {
    auto s = sh("printf 'one\\ntwo'");
    try {
        s.expect(std::nullopt);
        FAIL() << "an absent pattern list cannot match";
    } catch (const dz::EOF_& e) {
        // The failure's text is the read's, a line feed, then the state as the wait left it.
        EXPECT_TRUE(starts_with(e.what(), eof_read_text)) << e.what();
        // s.str() is taken after the failure was caught, so this holds only if the fields already
        // had their final values when the failure's text was built.
        EXPECT_TRUE(ends_with(e.what(), "\n" + s.str())) << e.what();
        EXPECT_EQ(e.value, e.what());
    }
    // The child writes a bare line feed; the terminal's output processing turns it into a carriage
    // return and a line feed.
    EXPECT_EQ(s.before, "one\r\ntwo");
    EXPECT_EQ(s.buffer, "");
    EXPECT_TRUE(after_is_eof(s));
    EXPECT_FALSE(s.match.has_value());
    EXPECT_FALSE(s.match_index.has_value());
    EXPECT_TRUE(s.eof());
    ASSERT_TRUE(s.searcher.has_value());
    EXPECT_TRUE(std::holds_alternative<dz::searcher_re>(*s.searcher));
}

// The exec makes sleep take the shell's place and hold the terminal open, so the wait meets
// silence and not the end of the output.
TEST(ExpectEnd, AbsentListTimesOutKeepingEverythingInBuffer) {
    auto s = sh("printf partial; exec sleep 30");
    auto t0 = clock_type::now();
    try {
        s.expect(std::nullopt, 0.3);
        FAIL() << "an absent pattern list cannot match";
    } catch (const dz::TIMEOUT& e) {
        EXPECT_TRUE(starts_with(e.what(), timeout_read_text)) << e.what();
        EXPECT_TRUE(ends_with(e.what(), "\n" + s.str())) << e.what();
    }
    double took = since(t0);
    // The lower bound lies a little under the 0.3 seconds asked for, to allow for rounding; the
    // upper one is wide so that a busy machine does not fail the test.
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 10);
    EXPECT_EQ(s.before, "partial");
    // The same text stands in before and in buffer: before reports it, buffer keeps it for the
    // next wait.
    EXPECT_EQ(s.buffer, "partial");
    EXPECT_TRUE(after_is_timeout(s));
    EXPECT_FALSE(s.match.has_value());
    EXPECT_FALSE(s.match_index.has_value());
}

// A marker in the list turns the end of the output from a failure into a result: its position is
// returned and match holds the marker itself.
TEST(ExpectEnd, EofInListReturnsItsPosition) {
    auto s = sh("printf 'tail data'");
    EXPECT_EQ(s.expect(std::vector<dz::pattern>{std::string("NEVER"), dz::eof_marker}), 1);
    EXPECT_EQ(s.match_index, 1);
    EXPECT_EQ(s.buffer, "");
    EXPECT_EQ(s.before, "tail data");
    EXPECT_TRUE(after_is_eof(s));
    ASSERT_TRUE(s.match.has_value());
    EXPECT_TRUE(std::holds_alternative<dz::eof_marker_t>(*s.match));
}

// The marker stands first here, yet it does not win at once: it counts only when the time is up,
// and its position 0 is returned then.
TEST(ExpectEnd, TimeoutInListReturnsItsPositionAndKeepsData) {
    auto s = sh("printf 'abc def'; exec sleep 30");
    std::vector<dz::pattern> list{dz::timeout_marker, std::string("NEVER")};
    EXPECT_EQ(s.expect(list, 0.3), 0);
    EXPECT_EQ(s.match_index, 0);
    EXPECT_EQ(s.buffer, "abc def");
    EXPECT_EQ(s.before, "abc def");
    EXPECT_TRUE(after_is_timeout(s));
    ASSERT_TRUE(s.match.has_value());
    EXPECT_TRUE(std::holds_alternative<dz::timeout_marker_t>(*s.match));
}

TEST(ExpectEnd, TimeoutFailureKeepsDataForTheNextWait) {
    auto s = sh("printf 'abc def'; exec sleep 30");
    EXPECT_THROW(s.expect(std::string("xyz"), 0.3), dz::TIMEOUT);
    EXPECT_EQ(s.buffer, "abc def");
    // The next wait finds the match in what the failed one read.
    EXPECT_EQ(s.expect(std::string("d.f"), 0.3), 0);
    // In "abc def" the expression d.f matches from offset 4, which leaves the four characters "abc
    // " in before and nothing in buffer.
    EXPECT_EQ(s.before, "abc ");
    EXPECT_EQ(after_text(s), "def");
    EXPECT_EQ(s.buffer, "");
}

// Each wait starts where the last match ended. After "one" the rest is " two three" and a line
// end, so the second wait reports only " two " in before.
TEST(ExpectMatch, FieldsAfterMatchesAndBeforeExcludesEarlierWaits) {
    auto s = sh("printf 'one two three\\n'");
    EXPECT_EQ(s.expect(std::string("one")), 0);
    EXPECT_EQ(s.before, "");
    EXPECT_EQ(s.expect(std::string("th(r)ee")), 0);
    EXPECT_EQ(s.before, " two ");
    EXPECT_EQ(after_text(s), "three");
    ASSERT_TRUE(s.match.has_value());
    ASSERT_TRUE(std::holds_alternative<dz::match_result>(*s.match));
    const auto& m = std::get<dz::match_result>(*s.match);
    EXPECT_EQ(m.group(0), "three");
    EXPECT_EQ(m.group(1), "r");
    // What is left after the match is exactly what the child wrote after it.
    EXPECT_EQ(s.expect(dz::pattern{dz::eof_marker}), 0);
    EXPECT_EQ(s.before, "\r\n");
}

TEST(ExpectMatch, SinglePatternsActAsOneElementLists) {
    {
        auto s = sh("printf 'hello world'");
        EXPECT_EQ(s.expect(std::string("wor.d")), 0);
        EXPECT_EQ(s.before, "hello ");
    }
    {
        // The exact wait takes its string literally: the dot is no wildcard.
        auto s = sh("printf 'abc a.c'");
        // Taken as an expression, a.c would already match "abc" at offset 0 and before would be
        // empty. The literal text first occurs at offset 4, hence "abc ".
        EXPECT_EQ(s.expect_exact(std::string("a.c")), 0);
        EXPECT_EQ(s.before, "abc ");
        ASSERT_TRUE(s.match.has_value());
        EXPECT_EQ(std::get<std::string>(*s.match), "a.c");
        ASSERT_TRUE(s.searcher.has_value());
        EXPECT_TRUE(std::holds_alternative<dz::searcher_string>(*s.searcher));
    }
    {
        auto s = sh("printf done");
        EXPECT_EQ(s.expect_exact(dz::pattern{dz::eof_marker}), 0);
        EXPECT_EQ(s.before, "done");
    }
    {
        auto s = sh("exec sleep 30");
        // Both kinds of wait take a lone time-out marker as a list of one, so running out of time
        // returns 0 and does not throw.
        EXPECT_EQ(s.expect_exact(dz::pattern{dz::timeout_marker}, 0.2), 0);
        EXPECT_EQ(s.expect(dz::pattern{dz::timeout_marker}, 0.2), 0);
    }
}

// The place in the output decides first and the place in the list only breaks ties. In "abcdef",
// "bc" starts at 1 and "cd" at 2, so the second entry wins; "bcd" and "b" both start at 1, so the
// one listed first wins, whatever its length.
TEST(ExpectMatch, EarliestStartWinsThenListOrder) {
    struct Case {
        std::vector<dz::pattern> list;
        int want;
        std::string want_after;
    };
    const std::vector<Case> cases = {
        {{std::string("cd"), std::string("bc")}, 1, "bc"},
        {{std::string("bcd"), std::string("b")}, 0, "bcd"},
        {{std::string("b"), std::string("bcd")}, 0, "b"},
    };
    for (const auto& c : cases) {
        auto s = sh("printf abcdef");
        EXPECT_EQ(s.expect(c.list), c.want);
        EXPECT_EQ(after_text(s), c.want_after);
    }
    auto s = sh("printf abcdef");
    // The exact wait follows the same rule: "cdef" starts at 2, before "de" at 3, so index 1 is
    // returned.
    EXPECT_EQ(s.expect_exact(std::vector<dz::pattern>{std::string("de"), std::string("cdef")}), 1);
}

// Strings are compiled by the wait, with the dot matching line breaks and with the object's
// ignorecase. A dz::regex brings its own flags, which the object's setting does not change.
TEST(ExpectMatch, CompileFlagsOfStringsAndOwnFlagsOfCompiledExpressions) {
    struct Case {
        const char* what;
        bool ignorecase;
        dz::pattern p;
        std::string output;
        int want;  // 0: matched, 1: read to the end without a match
    };
    const std::vector<Case> cases = {
        {"case matters by default", false, std::string("world"), "Hello WORLD", 1},
        {"ignorecase applies to strings", true, std::string("world"), "Hello WORLD", 0},
        {"a compiled expression keeps its case", true, dz::regex("world"), "Hello WORLD", 1},
        {"a caseless expression without ignorecase", false,
         dz::regex("world", dz::regex::ignorecase), "Hello WORLD", 0},
        {"strings match line breaks with the dot", false, std::string("one.*two"), "one\ntwo", 0},
        {"an expression without dotall does not", false, dz::regex("one.*two"), "one\ntwo", 1},
        {"an expression with dotall does", false, dz::regex("one.*two", dz::regex::dotall),
         "one\ntwo", 0},
    };
    for (const auto& c : cases) {
        auto s = sh("printf '" + c.output + "'");
        // The flag is set after the child has started and still counts, as strings are compiled
        // when a wait begins.
        s.ignorecase = c.ignorecase;
        // The end marker in second place turns a missing match into the result 1, so no row has to
        // catch a failure.
        EXPECT_EQ(s.expect(std::vector<dz::pattern>{c.p, dz::eof_marker}), c.want) << c.what;
    }
}

TEST(ExpectMatch, ForeignOrBrokenPatternLeavesFieldsAsTheyWere) {
    auto s = sh("printf 'abc def'; exec sleep 30");
    // A first match gives the fields known values, so that any change made by the failing call
    // would show.
    ASSERT_EQ(s.expect(std::string("abc")), 0);
    const std::string state_text = s.str();
    const std::string buffer = s.buffer;
    // The unclosed group is refused when the pattern is compiled, before the wait has touched any
    // field. The comparison of the whole state text below covers the fields not checked one by
    // one.
    EXPECT_THROW(s.expect(std::string("(unclosed")), std::invalid_argument);
    EXPECT_EQ(s.buffer, buffer);
    EXPECT_EQ(s.before, "");
    EXPECT_EQ(after_text(s), "abc");
    EXPECT_EQ(s.match_index, 0);
    EXPECT_EQ(s.str(), state_text);
}

TEST(ExpectMatch, MatchInBufferNeedsNoReadEvenAfterTheChildEnded) {
    auto s = sh("printf 'alpha beta'; read x");
    settle(s);
    // This wait cannot match. It serves to move the child's output from the terminal into buffer,
    // where the later wait has to find it.
    ASSERT_EQ(s.expect(std::vector<dz::pattern>{std::string("NEVER"), dz::timeout_marker}, 0.2), 1);
    ASSERT_EQ(s.buffer, "alpha beta");
    // The empty line ends the shell's read, and with it the child. From then on a read could meet
    // the end of the output, which the last check would notice through eof().
    s.sendline("");
    ASSERT_TRUE(wait_dead(s));
    EXPECT_EQ(s.expect(std::string("beta")), 0);
    EXPECT_EQ(s.before, "alpha ");
    EXPECT_FALSE(s.eof()) << "the match came from the buffer; nothing should have been read";
}

TEST(ExpectMatch, MatchInBufferNeedsNoReadAfterClose) {
    auto s = sh("printf 'alpha beta gamma'; exec sleep 30");
    settle(s);
    ASSERT_EQ(s.expect(std::vector<dz::pattern>{std::string("NEVER"), dz::timeout_marker}, 0.2), 1);
    // The object is closed while its buffer still holds text, so a match must come from the buffer
    // alone. In "alpha beta gamma" that leaves "alpha " in before and " gamma" in buffer.
    s.close(true);
    ASSERT_TRUE(s.closed);
    EXPECT_EQ(s.expect(std::string("beta")), 0);
    EXPECT_EQ(s.before, "alpha ");
    EXPECT_EQ(s.buffer, " gamma");
    // A wait that has to read fails on the closed object; the buffer stays as it was and
    // the data is reported in before.
    EXPECT_THROW(s.expect(std::string("NEVER")), std::logic_error);
    EXPECT_EQ(s.buffer, " gamma");
    EXPECT_EQ(s.before, " gamma");
    // A wait that fails in this way clears the results of the earlier match, so no caller can take
    // the old "beta" for a new one.
    EXPECT_FALSE(s.after.has_value());
    EXPECT_FALSE(s.match.has_value());
    EXPECT_FALSE(s.match_index.has_value());
}

TEST(ExpectMatch, BacktrackingPromptPatternOverTensOfKiB) {
    // 2,000 echoed lines (about 27 KB) and the prompt, in one burst, taken in large reads:
    // every pass that ends before the prompt backtracks over all lines from every start.
    auto s =
        sh("i=0; out=''; while [ $i -lt 2000 ]; do out=\"${out}echo line $i\n\"; "
           "i=$((i+1)); done; printf \"${out}\\$ \"; exec sleep 30",
           60);
    // The group takes one line with its line end and repeats; only the prompt, a dollar sign and a
    // blank, can finish the match. The search must get through this within the engine's limits and
    // not end as a failure.
    EXPECT_EQ(s.expect(std::string("([^\r]*\r\n)+\\$ ")), 0);
    // The leftmost match begins with the first line, so nothing precedes it, and after holds the
    // whole output up to and including the prompt.
    EXPECT_EQ(s.before, "");
    std::string after = after_text(s);
    EXPECT_GT(after.size(), 27000u);
    EXPECT_TRUE(starts_with(after, "echo line 0\r\necho line 1\r\n"));
    EXPECT_TRUE(ends_with(after, "echo line 1999\r\n$ "));
}

// A wait whose data ended with a line feed on an earlier pass: a multi-line ^ after it holds
// once more data follows, so the match may begin before that line feed.
TEST(ExpectMatch, MultiLineCaretAfterALineFeedThatEndedAnEarlierRead) {
    struct wait_case {
        std::vector<dz::pattern> patterns;
        std::string first, second;  // written 0.5 s apart, without CR before LF
        int index;
        std::string before, after;
    };
    const std::vector<wait_case> cases = {
        {{std::string("(?m)\\w+ finished\\n^\\$ ")},
         "make: build finished\\n",
         "$ ",
         0,
         "make: ",
         "build finished\n$ "},
        {{std::string("(?m)a\\w*\\n^z"), dz::eof_marker},
         "abbbbbbbbb\\n",
         "z",
         0,
         "",
         "abbbbbbbbb\nz"},
        // \K: the match begins at the end of the first write.
        {{std::string("(?m)a\\w*\\n\\K^"), dz::eof_marker},
         "abbbbbbbbb\\n",
         "z",
         0,
         "abbbbbbbbb\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + c.second);
        auto s = sh("stty -onlcr; printf '" + c.first + "'; sleep 0.5; printf '" + c.second + "'");
        EXPECT_EQ(s.expect(c.patterns), c.index);
        EXPECT_EQ(s.before, c.before);
        EXPECT_EQ(after_text(s), c.after);
    }
}

// A pattern in UTF mode, over output of two- and three-byte characters taken five bytes a
// read: every pass must begin its search where a character begins.
TEST(ExpectMatch, UtfPatternOverMultiByteOutputInSmallReads) {
    const std::string pair = "\xc3\xa9\xe2\x82\xac";  // e acute, euro sign
    std::string output;
    for (int i = 0; i < 60; ++i) output += pair;
    auto s = sh("printf '" + output + "X'");
    s.maxread = 5;
    EXPECT_EQ(s.expect(std::string("(*UTF)\\x{20ac}X")), 0);
    EXPECT_EQ(s.before, output.substr(0, output.size() - 3));
    EXPECT_EQ(after_text(s), "\xe2\x82\xacX");
}

// With a line break of CR and LF, the engine never starts a match at the LF of a pair that
// a search starting there would match: all the data holds no match, or a later one.
TEST(ExpectMatch, CrlfSettingNeverStartsAtTheLineFeedOfAPair) {
    struct wait_case {
        dz::regex re;
        std::string first, second;  // written 0.5 s apart, without CR before LF
        int index;
        std::string before, after;
    };
    const std::vector<wait_case> cases = {
        // A failed attempt at the CR skips its LF.
        {dz::regex("(*CRLF)\\v(?!\\v)"), "ab\\r\\nc", "d", 1, "ab\r\ncd", "<not data>"},
        // A leading .* ties matches to the starts of lines, though . takes a lone LF.
        {dz::regex("(*CRLF).*\\Z\\r"), "aaaaaaaa\\r\\nb", "x\\r\\n", 0, "aaaaaaaa\r\n", "bx\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.re.pattern());
        auto s = sh("stty -onlcr; printf '" + c.first + "'; sleep 0.5; printf '" + c.second + "'");
        EXPECT_EQ(s.expect_list({c.re, dz::eof_marker}), c.index);
        EXPECT_EQ(s.before, c.before);
        EXPECT_EQ(after_text(s), c.after);
    }
}

// In UTF mode a search from an offset sees nothing before the offset less the longest
// look-behind, though a \\B inside a look-behind looks one character further back: here the
// x, so all the data holds no match.
TEST(ExpectMatch, UtfLookBehindSeesTheDataBeforeAnEarlierPass) {
    auto s = sh("stty -onlcr; printf 'x\\naaaaaaaaaaaa'; sleep 0.5; printf 'b'");
    EXPECT_EQ(s.expect({std::string("(*UTF)(?<=\\B\\n)a\\w*b"), dz::eof_marker}), 1);
    EXPECT_EQ(s.before, "x\naaaaaaaaaaaab");
}

TEST(ExpectMatch, EngineLimitTakesTheOtherFailureRoad) {
    auto s = sh("printf '" + std::string(50, 'a') + "!'; exec sleep 30");
    settle(s);
    s.buffer = "!";
    // The pattern's own lower limit is reached within moments, long before the time-out, even
    // on a slow sanitized build.
    const std::string source = "(*LIMIT_MATCH=1000000)(\\w+\\s?)*$";
    try {
        s.expect(source, 10);
        FAIL() << "the search cannot end within the engine's limits";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(source), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.buffer, "!");
    EXPECT_EQ(s.before, "!" + std::string(50, 'a') + "!");
    EXPECT_FALSE(s.after.has_value());
    EXPECT_FALSE(s.match.has_value());
    EXPECT_FALSE(s.match_index.has_value());
}

TEST(ExpectMatch, WaitWithoutTimeOutIsBoundedAsAWhole) {
    // From every start the expression runs to the "c" and fails there: no start reaches the
    // engine's limit per start, all of them together would take hours.
    std::string data;
    for (std::size_t i = 0; i < (1u << 20); ++i) data += i % 2 ? 'b' : 'a';
    data += 'c';
    auto s = sh("exec sleep 30");
    s.buffer = data;
    const std::string source = "(a|b)*$";
    try {
        s.expect(source, std::nullopt);
        FAIL() << "the search cannot end within the engine's limits";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("match limit of "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(source), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.buffer, data);
    EXPECT_EQ(s.before, data);
    EXPECT_FALSE(s.after.has_value());
    EXPECT_FALSE(s.match_index.has_value());
}

TEST(ExpectTimeout, HoldsInsideOneSlowSearch) {
    // No start of this expression over 22 lines reaches the engine's limit per start, but one
    // search from all of them takes many seconds.
    for (bool in_list : {true, false}) {
        SCOPED_TRACE(in_list ? "TIMEOUT in the list" : "TIMEOUT raised");
        auto s = sh("i=0; while [ $i -lt 22 ]; do echo line $i; i=$((i+1)); done; exec sleep 30");
        settle(s);
        std::vector<dz::pattern> list{std::string("(.*\\n)*\\$ ")};
        if (in_list) list.push_back(dz::timeout_marker);
        auto t0 = clock_type::now();
        try {
            EXPECT_EQ(s.expect(list, 2), 1);
            EXPECT_TRUE(in_list);
            EXPECT_TRUE(s.match && std::holds_alternative<dz::timeout_marker_t>(*s.match));
        } catch (const dz::TIMEOUT& e) {
            EXPECT_FALSE(in_list);
            EXPECT_TRUE(starts_with(e.what(), "Timeout exceeded in ")) << e.what();
            EXPECT_FALSE(s.match.has_value());
        }
        double took = since(t0);
        EXPECT_GE(took, 1.99);
        EXPECT_LT(took, 4);
        EXPECT_TRUE(after_is_timeout(s));
        ASSERT_TRUE(s.before.has_value());
        EXPECT_TRUE(ends_with(*s.before, "line 21\r\n")) << *s.before;
        EXPECT_EQ(s.buffer, *s.before);
    }
}

TEST(ExpectTimeout, MinusOneUsesTheObjectTimeout) {
    // The second argument of sh is the object's time-out. The wait below gives none of its own and
    // so must end after these 0.3 seconds.
    auto s = sh("exec sleep 30", 0.3);
    auto t0 = clock_type::now();
    try {
        s.expect(std::string("x"));
        FAIL() << "a silent child cannot match";
    } catch (const dz::TIMEOUT& e) {
        EXPECT_TRUE(starts_with(e.what(), timeout_read_text)) << e.what();
    }
    double took = since(t0);
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 10);
}

// An absent time-out means no deadline, whether it is given to the wait or set on the object. The
// text comes only after a second, long past the object's 0.1 in the first block, so a wait that
// fell back to that value would fail.
TEST(ExpectTimeout, AbsentWaitsPastAnyDefault) {
    {
        // Given absent: the object's short timeout does not apply.
        auto s = sh("sleep 1; printf late; exec sleep 30", 0.1);
        auto t0 = clock_type::now();
        EXPECT_EQ(s.expect(std::string("late"), std::nullopt), 0);
        EXPECT_GE(since(t0), 0.9);
    }
    {
        // Absent as the object's timeout, reached through -1.
        auto s = sh("sleep 1; printf late; exec sleep 30", std::nullopt);
        EXPECT_EQ(s.expect(std::string("late")), 0);
    }
}

// Zero still permits one read, and the three blocks show its outcomes: nothing there, so the read
// itself times out; data without a match, so the loop gives up after it; and data with a match,
// which succeeds.
TEST(ExpectTimeout, ZeroAllowsOneReadOfWhatIsThere) {
    {
        auto s = sh("exec sleep 30");
        auto t0 = clock_type::now();
        try {
            s.expect(std::string("x"), 0);
            FAIL() << "nothing to read";
        } catch (const dz::TIMEOUT& e) {
            EXPECT_TRUE(starts_with(e.what(), timeout_read_text)) << e.what();
        }
        EXPECT_LT(since(t0), 5);
    }
    {
        auto s = sh("printf abc; exec sleep 30");
        // The output must have reached the terminal before the wait starts, because a zero
        // time-out does not wait for it to arrive.
        settle(s);
        try {
            s.expect(std::string("x"), 0);
            FAIL() << "no match in what was there";
        } catch (const dz::TIMEOUT& e) {
            EXPECT_TRUE(starts_with(e.what(), timeout_loop_text)) << e.what();
        }
        EXPECT_EQ(s.before, "abc");
        EXPECT_EQ(s.buffer, "abc");
    }
    {
        auto s = sh("printf abc; exec sleep 30");
        settle(s);
        EXPECT_EQ(s.expect(std::string("b"), 0), 0);
        EXPECT_EQ(s.buffer, "c");
    }
}

// The values -0.5 and -2 are used because exactly -1 would stand for the object's own time-out.
TEST(ExpectTimeout, NegativeSearchesTheBufferOnceWithoutReading) {
    auto s = sh("printf abc; exec sleep 30");
    settle(s);
    try {
        s.expect(std::string("abc"), -0.5);
        FAIL() << "nothing was read, so nothing can match";
    } catch (const dz::TIMEOUT& e) {
        EXPECT_TRUE(starts_with(e.what(), timeout_loop_text)) << e.what();
    }
    // The child's text is already waiting in the terminal, so an empty before shows that the wait
    // made no read at all.
    EXPECT_EQ(s.before, "");
    EXPECT_EQ(s.buffer, "");
    // Once the data is in the buffer, the same negative time-out finds it.
    ASSERT_EQ(s.expect(std::vector<dz::pattern>{std::string("NEVER"), dz::timeout_marker}, 0.2), 1);
    EXPECT_EQ(s.expect(std::string("b"), -2), 0);
    EXPECT_EQ(s.before, "a");
}

TEST(ExpectTimeout, NotANumberIsRefusedEvenWithTheMatchInBuffer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto s = sh("printf 'one\ntwo'; exec sleep 30");
    settle(s);
    ASSERT_EQ(s.expect(std::vector<dz::pattern>{std::string("NEVER"), dz::timeout_marker}, 0.2), 1);
    ASSERT_EQ(s.buffer, "one\r\ntwo");
    // Given, or as the object's time-out through -1; a plain-string and an expression wait.
    struct row {
        const char* name;
        std::optional<double> object_timeout;
        double arg;
    } rows[] = {{"given", 10, nan}, {"object's", nan, -1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        s.timeout = r.object_timeout;
        EXPECT_THROW(s.expect_exact(std::string("\n"), r.arg), std::invalid_argument);
        EXPECT_THROW(s.expect(std::string("n."), r.arg), std::invalid_argument);
        EXPECT_EQ(s.buffer, "one\r\ntwo");
        EXPECT_EQ(s.before, "one\r\ntwo");
        EXPECT_TRUE(after_is_timeout(s));
        EXPECT_EQ(s.match_index, 1);
    }
    s.timeout = 10;
    EXPECT_EQ(s.expect_exact(std::string("\n")), 0);
    EXPECT_EQ(s.before, "one\r");
    EXPECT_EQ(s.buffer, "two");
}

// A deadline tested only by the reads would never pass here, as every read finds data at once. The
// loop has to check it between reads, which the text of the failure confirms.
TEST(ExpectTimeout, SteadyOutputWithoutMatchEndsAtTheDeadline) {
    // The writer never pauses and outpaces the small reads, so the terminal always holds
    // data and no single read times out; the window keeps each search short.
    dz::spawn s(HELPERS_DIR "/wait_drip", {std::string(4000, '.'), "0"}, 10);
    s.maxread = 100;
    settle(s);
    auto t0 = clock_type::now();
    try {
        // The third argument is the search window: only the last 200 characters are searched after
        // each read, however much has piled up.
        s.expect(std::string("NEVER"), 0.5, 200);
        FAIL() << "the output never matches";
    } catch (const dz::TIMEOUT& e) {
        EXPECT_TRUE(starts_with(e.what(), timeout_loop_text)) << e.what();
    }
    double took = since(t0);
    EXPECT_GE(took, 0.49);
    EXPECT_LT(took, 10);
    ASSERT_TRUE(s.before.has_value());
    EXPECT_FALSE(s.before->empty());
    EXPECT_EQ(s.before->find_first_not_of('.'), std::string::npos);
    // The window limits the search but not what is kept: everything read stays in buffer and is
    // reported in before.
    EXPECT_EQ(s.buffer, *s.before);
}

// A window of 3 over "abcdefgh" leaves only "fgh" to search, so "abc" is missed and the marker's
// index 1 comes back. Without a window the whole text is searched and the result is 0.
TEST(ExpectWindow, MinusOneUsesTheObjectWindowAndAbsentMeansNone) {
    struct Case {
        std::optional<std::ptrdiff_t> object_window;
        std::optional<std::ptrdiff_t> given;
        int want;  // 0: "abc" found, 1: timed out
    };
    const std::vector<Case> cases = {
        {3, -1, 1},
        {3, std::nullopt, 0},
        {std::nullopt, -1, 0},
        {std::nullopt, 3, 1},
    };
    for (const auto& c : cases) {
        auto s = sh("printf abcdefgh; exec sleep 30");
        s.searchwindowsize = c.object_window;
        // All eight characters should be there for the first read. If they came in pieces, "abc"
        // could fall inside a small window and the rows that expect a time-out would fail.
        settle(s);
        EXPECT_EQ(s.expect(std::vector<dz::pattern>{std::string("abc"), dz::timeout_marker}, 0.3,
                           c.given),
                  c.want)
            << "object window " << c.object_window.value_or(-99) << ", given "
            << c.given.value_or(-99);
    }
}

// The spellings a C++ user writes for a list of patterns: a braced list of one, an empty
// braced list and a vector of strings, in both waits. A text alone never starts a child.
static_assert(!std::is_convertible_v<const char*, dz::spawn>);

TEST(ExpectSpellings, BracedListsAndStringVectorsAreLists) {
    {
        auto s = sh("printf 'x login: a+b aab'; exec sleep 30");
        EXPECT_EQ(s.expect({"login: "}, 5), 0);
        EXPECT_EQ(s.before, "x ");
        // One plain string; the braced list of two still reads as before.
        EXPECT_EQ(s.expect_exact({"a+b"}), 0);
        EXPECT_EQ(s.before, "");
        // Two string literals in braces could also initialise a single std::string through its
        // constructor from two iterators, with undefined behaviour. The result 1 shows that the
        // call took them as a list of two.
        EXPECT_EQ(s.expect({"zz", "a+b"}, 5, std::nullopt), 1);
        EXPECT_EQ(s.before, " ");
        // As an expression, a+b means one or more a and then b, so it takes "aab" and leaves only
        // the blank in before.
        EXPECT_EQ(after_text(s), "aab");
    }
    {
        // The same strings: plain in the exact wait, expressions in the other.
        const std::vector<std::string> list = {"zz", "a+b"};
        auto s = sh("printf 'a+b aab'; exec sleep 30");
        EXPECT_EQ(s.expect_exact(list, 5), 1);
        EXPECT_EQ(s.before, "");
        EXPECT_EQ(s.expect(list, 5), 1);
        EXPECT_EQ(s.before, " ");
        EXPECT_EQ(after_text(s), "aab");
    }
    // An empty list finds nothing: the end of the output ends the wait.
    for (int exact = 0; exact < 2; ++exact) {
        SCOPED_TRACE(exact ? "expect_exact({})" : "expect({})");
        auto s = sh("printf done");
        EXPECT_THROW(exact ? s.expect_exact({}) : s.expect({}), dz::EOF_);
        EXPECT_EQ(s.before, "done");
    }
    for (int exact = 0; exact < 2; ++exact) {
        SCOPED_TRACE(exact ? "expect_exact(no strings)" : "expect(no strings)");
        auto s = sh("printf done");
        const std::vector<std::string> none;
        EXPECT_THROW(exact ? s.expect_exact(none) : s.expect(none), dz::EOF_);
        EXPECT_EQ(s.before, "done");
    }
}

namespace {

// A log whose second write fails: the read that logs the second chunk fails with it.
class second_write_fails : public std::streambuf {
  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        // The first write is accepted whole and its text dropped. From the second on the buffer
        // reports 0 characters taken, which makes the stream set badbit.
        return ++writes_ < 2 ? n : 0;
    }
    // Single characters come in through here and count on the same counter, so the second write
    // fails whichever way the stream hands its text over.
    int_type overflow(int_type c) override { return ++writes_ < 2 ? c : traits_type::eof(); }

  private:
    int writes_ = 0;
};

}  // namespace

// The wait's own bookkeeping: what is fresh, the time left for each read, and the buffer on
// the road of any other failure.
TEST(ExpectLoop, Bookkeeping) {
    // One row is one exact wait: the state it starts from, how it ends and what it leaves in
    // before and in buffer.
    struct Case {
        const char* what;
        std::string script;
        std::string buffer;  // the buffer when the wait begins
        std::string find;
        bool failing_log;
        double timeout;
        std::string outcome;  // "match", "log failure", or the start of the failure's text
        std::string before;
        std::string left;  // the buffer after the wait
        double at_least;   // seconds the wait takes at least
    };
    // In the third row the dots come at about 0.6 and 1.2 seconds. With 1.0 second in all, the
    // second read has some 0.4 left and times out, so one dot is reported; a full second for each
    // read would let the second dot in. In the last row "one" is logged and kept, while the log
    // fails on "two", so before is "preone" and buffer goes back to "pre".
    const std::vector<Case> cases = {
        {"a fresh chunk is searched whole", "printf 'hello world!'; exec sleep 30", "", "world",
         false, 5, "match", "hello ", "!", 0},
        {"the starting buffer is fresh", "exec sleep 30", "abcdefgh", "def", false, 0.5, "match",
         "abc", "gh", 0},
        {"each read waits only the time left",
         "sleep 0.6; printf .; sleep 0.6; printf .; exec sleep 30", "", "NEVER", false, 1.0,
         timeout_read_text, ".", ".", 0.99},
        {"another failure leaves the buffer as it began", "printf one; sleep 0.3; printf two",
         "pre", "NEVER", true, 5, "log failure", "preone", "pre", 0},
    };
    for (const auto& c : cases) {
        auto s = sh(c.script);
        // Text put into buffer by hand counts as unread output, so the wait searches it before it
        // reads.
        s.buffer = c.buffer;
        second_write_fails failing;
        std::ostream log(&failing);
        // Without this the failed write would only set a flag on the stream. With badbit in the
        // mask it throws std::ios_base::failure, which passes through the read and out of the
        // wait.
        log.exceptions(std::ios_base::badbit);
        if (c.failing_log) s.logfile_read = &log;
        std::string outcome;
        auto t0 = clock_type::now();
        try {
            EXPECT_EQ(s.expect_exact(c.find, c.timeout), 0) << c.what;
            outcome = "match";
        } catch (const dz::TIMEOUT& e) {
            outcome = e.what();
        } catch (const std::ios_base::failure&) {
            outcome = "log failure";
        }
        EXPECT_GE(since(t0), c.at_least) << c.what;
        // Only the start is compared, because a time-out's text goes on with the state of the
        // object.
        EXPECT_TRUE(starts_with(outcome, c.outcome)) << c.what << ": " << outcome;
        EXPECT_EQ(s.before, c.before) << c.what;
        EXPECT_EQ(s.buffer, c.left) << c.what;
    }
}
