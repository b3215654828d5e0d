// Block and line reading of a child's output.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// Walks the child's output with its own iterator, so the loop ends where the iterator finds the
// end of output; a time-out thrown on the way passes through and the lines gathered so far are
// lost.
std::vector<std::string> iterate(dz::spawn& s) {
    std::vector<std::string> lines;
    for (const std::string& line : s) lines.push_back(line);
    return lines;
}

}  // namespace

// The one-second bound is what shows that nothing waits: the first child writes nothing for 30
// seconds, so a zero-size read that looked for output would run past it.
TEST(Read, SizeZeroReturnsAtOnceWhateverTheState) {
    auto silent = sh("exec sleep 30");
    auto t0 = clock_type::now();
    EXPECT_EQ(silent.read(0), "");
    EXPECT_EQ(silent.readline(0), "");
    EXPECT_LT(since(t0), 1);

    auto ended = sh("printf x");
    EXPECT_EQ(ended.read(), "x");
    EXPECT_EQ(ended.read(0), "");
    EXPECT_EQ(ended.readline(0), "");

    // Even a closed child gives an empty string for size zero, not a failure.
    silent.close(true);
    EXPECT_EQ(silent.read(0), "");
    EXPECT_EQ(silent.readline(0), "");
}

TEST(Read, DefaultSizeReadsToTheEndThenNothing) {
    // The pause splits the output into two writes, so read() has to go on after the first has
    // arrived. The terminal turns each "\n" into "\r\n", hence the longer text expected below.
    auto s = sh("printf 'one\\ntwo\\n'; sleep 0.2; printf three");
    EXPECT_EQ(s.read(), "one\r\ntwo\r\nthree");
    EXPECT_EQ(s.read(), "");
    EXPECT_TRUE(s.eof());
}

TEST(Read, BlockTakesExactlySizeElementsLineBreaksIncluded) {
    auto s = sh("printf 'ab\\ncde'; exec sleep 30");
    settle(s);
    // The child's seven characters arrive as "ab\r\ncde", eight with the added "\r". Five of them
    // are a, b, \r, \n and c, so the cut falls after the line break and "de" stays for the next
    // read.
    EXPECT_EQ(s.read(5), "ab\r\nc");
    EXPECT_EQ(s.buffer, "de");
    EXPECT_EQ(s.read(2), "de");
    EXPECT_EQ(s.buffer, "");
}

TEST(Read, ShortBlockAtTheEndThenNothing) {
    auto s = sh("printf abc");
    EXPECT_EQ(s.read(5), "abc");
    EXPECT_EQ(s.read(5), "");
}

TEST(Read, BlockAssembledFromSeveralChunks) {
    // The whole output is "xy" five times, ten bytes. Seven go to the block, which ends in the
    // middle of a pair, and the other three are left for the read to the end.
    dz::spawn s(HELPERS_DIR "/wait_drip", {"xy", "30", "5"}, 10);
    EXPECT_EQ(s.read(7), "xyxyxyx");
    EXPECT_EQ(s.read(), "yxy");
}

TEST(Read, BlockLargerThanAnyRepeatLimit) {
    // Block sizes are not bounded by the expression engine's largest repeat count, and a
    // large block costs no more than its reads: each is read within the default time-out.
    // 65535 and 131070: whole runs of the engine's largest repeat count and nothing more.
    for (std::size_t size :
         {std::size_t{65535}, std::size_t{70000}, std::size_t{131070}, std::size_t{300000}}) {
        SCOPED_TRACE(size);
        // The output holds no line feed, so the terminal adds nothing and the byte count stays
        // exact. The five extra bytes show that the block stops at its size.
        dz::spawn s("/bin/sh",
                    {"-c", "head -c " + std::to_string(size + 5) + " /dev/zero | tr \"\\000\" z"});
        std::string block;
        EXPECT_NO_THROW(block = s.read(static_cast<std::ptrdiff_t>(size)));
        EXPECT_EQ(block.size(), size);
        EXPECT_EQ(block.find_first_not_of('z'), std::string::npos);
        // The state text lists the block as the expression the read was built from.
        std::string listing =
            "searcher_re:\n    0: re.compile(\".{" + std::to_string(size) + "}\")\n    1: EOF";
        // Checked before the next read, while the block is still the latest search. The failure
        // message is cut to 2000 characters because the buffers can be huge.
        EXPECT_NE(s.str().find(listing), std::string::npos) << s.str().substr(0, 2000);
        std::string rest = s.read();
        EXPECT_EQ(rest.size(), 5u);
        EXPECT_EQ(rest.find_first_not_of('z'), std::string::npos);
    }
}

TEST(Read, BlockOfAnySizeIsWhatIsLeftAtTheEnd) {
    // Sizes past anything an expression could spell: the result is still what was left.
    for (std::ptrdiff_t size :
         {std::ptrdiff_t{1} << 30, (std::ptrdiff_t{1} << 32) + 1, PTRDIFF_MAX}) {
        SCOPED_TRACE(size);
        auto s = sh("printf hello");
        std::string block;
        // A size cut to 32 bits would show here: (1 << 32) + 1 would become 1 and the block would
        // be "h" instead of "hello".
        EXPECT_NO_THROW(block = s.read(size));
        EXPECT_EQ(block, "hello");
        EXPECT_NE(s.str().find("0: re.compile(\".{" + std::to_string(size) + "}\")"),
                  std::string::npos);
        EXPECT_EQ(s.read(size), "");
    }
}

// The match that starts first wins. In "ab;cdef" a block of five can start at 0, before the ";" at
// 2, so it yields "ab;cd". In "ab;c" only four bytes are there, so the delimiter matches and the
// read gives "ab". The delimiter itself is dropped: it is in neither the result nor the buffer.
TEST(Read, OwnDelimiterWinsWhereTheBlockOrLineBreakIsNotThere) {
    struct Case {
        const char* what;
        std::string script;
        std::function<std::string(dz::spawn&)> op;
        std::string want;
        std::string left;  // what stays in the buffer
    };
    auto block5 = [](dz::spawn& s) { return s.read(5); };
    auto line = [](dz::spawn& s) { return s.readline(); };
    const std::vector<Case> cases = {
        {"block not complete yet", "printf 'ab;c'; exec sleep 30", block5, "ab", "c"},
        {"block complete wins on its earlier start", "printf 'ab;cdef'; exec sleep 30", block5,
         "ab;cd", "ef"},
        {"line break not there yet", "printf 'ab;c'; exec sleep 30", line, "ab", "c"},
        {"delimiter before the line break", "printf 'ab;c\\n'; exec sleep 30", line, "ab", "c\r\n"},
        {"line break before the delimiter", "printf 'ab\\nc;'; exec sleep 30", line, "ab\r\n",
         "c;"},
    };
    for (const auto& c : cases) {
        auto s = sh(c.script);
        s.delimiter = std::string(";");
        // The outcome depends on how much output is in when the search runs: with only "ab;c" of
        // "ab;cdef" there, the delimiter would win over the block.
        settle(s);
        EXPECT_EQ(c.op(s), c.want) << c.what;
        EXPECT_EQ(s.buffer, c.left) << c.what;
    }
}

TEST(Read, OwnDelimiterEndsTheReadAndTheEndOfOutputThenFails) {
    auto s = sh("printf 'head;tail'");
    s.delimiter = std::string(";");
    EXPECT_EQ(s.read(), "head");
    // With a delimiter that is not the end marker, reaching the end is a failure.
    EXPECT_THROW(s.read(), dz::EOF_);
    // The text after the last delimiter is not lost with the failure; it can still be taken from
    // before.
    EXPECT_EQ(s.before, "tail");
}

TEST(Readline, LinesWithAndWithoutBreak) {
    auto s = sh("printf 'first\\nsecond'");
    EXPECT_EQ(s.readline(), "first\r\n");
    EXPECT_EQ(s.readline(), "second");
    // An empty string marks the end and repeats on further calls. A blank line cannot be mistaken
    // for it, since that comes back as "\r\n".
    EXPECT_EQ(s.readline(), "");
    EXPECT_EQ(s.readline(), "");
}

TEST(Readline, OnlyCarriageReturnLineFeedEndsALine) {
    // Without the terminal's output translation a lone line feed reaches us as it is.
    auto s = sh("stty -onlcr; printf 'a\\nb\\r\\nc'");
    EXPECT_EQ(s.readline(), "a\nb\r\n");
    EXPECT_EQ(s.readline(), "c");
}

TEST(Readline, SizeSetsNoLimit) {
    const std::string line(50, 'z');
    auto s = sh("printf '" + line + "\\nnext\\n'");
    // The line returned has 52 bytes, its break included, although the size is 10. A negative size
    // makes no difference either; zero is the special case, which returns at once.
    EXPECT_EQ(s.readline(10), line + "\r\n");
    EXPECT_EQ(s.readline(-5), "next\r\n");
}

TEST(Readlines, ListAndIterationAgree) {
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no output", "true", {}},
        {"blank lines do not stop", "printf 'a\\n\\n\\nb\\n'", {"a\r\n", "\r\n", "\r\n", "b\r\n"}},
        {"last line without break", "printf 'x\\ny'", {"x\r\n", "y"}},
        {"lines in separate writes",
         "echo one; sleep 0.1; echo two; sleep 0.1; printf three",
         {"one\r\n", "two\r\n", "three"}},
    };
    for (const auto& c : cases) {
        auto a = sh(c.script);
        EXPECT_EQ(a.readlines(), c.want) << c.what;
        // The first reading uses up its child's output, so iteration needs a fresh child running
        // the same script.
        auto b = sh(c.script);
        EXPECT_EQ(iterate(b), c.want) << c.what;
    }
}

TEST(Readlines, SizeHintIsIgnored) {
    auto s = sh("printf 'a\\nb\\nc\\n'");
    EXPECT_EQ(s.readlines(1), (std::vector<std::string>{"a\r\n", "b\r\n", "c\r\n"}));
}

TEST(Readlines, FailureLosesTheCollectedLines) {
    // The child stays alive after two lines, so readlines() never sees the end it waits for and
    // the 0.3 second time-out ends it.
    auto s = sh("printf 'a\\nb\\n'; exec sleep 30", 0.3);
    EXPECT_THROW(s.readlines(), dz::TIMEOUT);
    // The lines already read have left the buffer.
    EXPECT_EQ(s.buffer, "");
}

TEST(Reading, SilentChildTimesOutInEveryForm) {
    const std::vector<std::pair<const char*, std::function<void(dz::spawn&)>>> ops = {
        {"read()", [](dz::spawn& s) { s.read(); }},
        {"read(5)", [](dz::spawn& s) { s.read(5); }},
        {"readline()", [](dz::spawn& s) { s.readline(); }},
        {"readlines()", [](dz::spawn& s) { s.readlines(); }},
        {"iteration", [](dz::spawn& s) { iterate(s); }},
    };
    for (const auto& [what, op] : ops) {
        auto s = sh("exec sleep 30", 0.3);
        auto t0 = clock_type::now();
        EXPECT_THROW(op(s), dz::TIMEOUT) << what;
        double took = since(t0);
        // The lower bound shows that the call really waited, with a little slack below 0.3 for
        // timing. The upper one is far below the child's 30 seconds, so its exit cannot be what
        // ended the wait.
        EXPECT_GE(took, 0.29) << what;
        EXPECT_LT(took, 10) << what;
    }
}
