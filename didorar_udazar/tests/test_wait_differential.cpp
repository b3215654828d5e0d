// A regular-expression wait gives, pass by pass, exactly what one search of all its working
// data from the search start gives: random patterns, random output, random chunks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"

namespace dz = didorar_udazar;

namespace {

// Keeps every chunk that the wait's reads hand to the log, one string each.
class chunk_log : public std::streambuf {
  public:
    std::vector<std::string> chunks;

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        chunks.emplace_back(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            chunks.emplace_back(1, traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
};

// Random patterns: literals, classes, groups, alternation, counted and open repeats; the
// anchors and boundaries; look-ahead, look-behind and \K; multi-line mode for a whole
// pattern or a group; \G after an alternation; backtracking verbs; the settings that may
// lead a pattern; and lines: a run, its line break and an assertion on what follows. Groups
// take bounded repeats only, a pattern has at most two open repeats and none in a repeated
// group, so that no case backtracks for long.
class pattern_maker {
  public:
    explicit pattern_maker(std::mt19937& rng) : rng_(rng) {}

    std::string pattern() {
        open_left_ = 1;
        static const char* const settings[] = {
            "(*UTF)",      "(*UCP)",         "(*UTF)(*UCP)",        "(*NO_START_OPT)",
            "(*CR)",       "(*CRLF)",        "(*ANYCRLF)",          "(*LIMIT_MATCH=1000000)",
            "(*NOTEMPTY)", "(*BSR_ANYCRLF)", "(*NOTEMPTY_ATSTART)", "(*NO_AUTO_POSSESS)"};
        std::string lead = pick(5) == 0 ? settings[pick(12)] : "";
        if (pick(4) == 0) lead += "(?m)";
        if (pick(15) == 0) return lead + sequence(0) + "|\\G" + sequence(0);
        if (pick(4) == 0) {
            // A run within a line, its line break, an assertion on what follows and more.
            static const char* const runs[] = {"\\w", "[abc]", "[^\\r\\n]", "."};
            static const char* const open[] = {"*", "+", "{2,}"};
            open_left_ = 0;
            return lead + literal() + runs[pick(4)] + open[pick(3)] + "\\n" + anchor() +
                   sequence(0);
        }
        return lead + alternation(0);
    }

  private:
    std::string alternation(int depth) {
        std::string s = sequence(depth);
        while (pick(3) == 0) s += "|" + sequence(depth);
        return s;
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string sequence(int depth) {
        std::string s;
        for (int n = 1 + pick(3); n > 0; --n) s += atom(depth);
        return s;
    }

    bool open_repeat() { return open_left_ > 0 && open_left_-- > 0; }

    std::string count() {
        std::string lo = std::to_string(pick(4));
        switch (pick(4)) {
            case 0:
                return "{" + lo + "}";
            case 1:
                if (open_repeat()) return "{" + lo + ",}";
                return "{" + lo + "}";
            default:
                return "{" + lo + "," + std::to_string(std::stoi(lo) + pick(3)) + "}";
        }
    }

    std::string repeat() {
        switch (pick(10)) {
            case 0:
                return open_repeat() ? "*" : "";
            case 1:
                return open_repeat() ? "+" : "";
            case 2:
                return "?";
            case 3:
            case 4:
                return count();
            default:
                return "";
        }
    }

    std::string single() {
        static const char* const items[] = {"a", "b",   "c",    "\\n",  "\\r",
                                            ".", "\\w", "[ab]", "[^a]", "\\s"};
        return items[pick(10)];
    }

    std::string anchor() {
        static const char* const anchors[] = {"^", "^", "$", "\\b", "\\B", "\\z", "\\Z", "\\A"};
        return anchors[pick(pick(3) ? 5 : 8)];
    }

    std::string literal() {
        static const char* const literals[] = {"a", "b", "c", "\\n", "\\r", "ab"};
        return literals[pick(6)];
    }

    // Look-behind takes branches of one fixed length each.
    std::string behind() {
        std::string s;
        for (int n = 1 + pick(2); n > 0; --n) s += pick(4) ? single() : anchor();
        return s;
    }

    std::string atom(int depth) {
        static const char* const classes[] = {"[ab]", "[^a]", "[a\\n]", "[^\\r\\n]", "\\s", "\\w"};
        switch (pick(depth < 2 ? 14 : 9)) {
            case 0:
            case 1:
            case 2:
                return literal() + repeat();
            case 3:
                return "." + repeat();
            case 4:
                return classes[pick(6)] + repeat();
            case 5:
                return anchor();
            case 6:
                // A line break and an assertion on what follows it.
                return "\\n" + anchor();
            case 7: {
                // \K only outside assertions, where this PCRE2 takes it.
                static const char* const verbs[] = {"(*COMMIT)", "(*PRUNE)",  "(*SKIP)",
                                                    "(*THEN)",   "(*ACCEPT)", "(*MARK:m)"};
                if (pick(4)) return assertions_ ? anchor() : "\\K";
                return verbs[pick(6)];
            }
            case 8:
                return (pick(2) ? "(?<=" : "(?<!") + behind() + ")";
            case 9:
            case 10: {
                ++assertions_;
                std::string s = (pick(2) ? "(?=" : "(?!") + alternation(depth + 1) + ")";
                --assertions_;
                return s;
            }
            case 11:
                return "(?m:" + alternation(depth + 1) + ")";
            default: {
                // No open repeat inside a repeated group: that backtracks for a power of the
                // data's length.
                static const char* const bounded[] = {"", "?", "{2}", "{0,2}", "{1,3}"};
                const char* times = bounded[pick(5)];
                int saved = open_left_;
                if (times[0] == '{') open_left_ = 0;
                std::string group = (pick(2) ? "(" : "(?:") + alternation(depth + 1) + ")";
                if (times[0] == '{') open_left_ = saved;
                return group + times;
            }
        }
    }

    std::mt19937& rng_;
    int open_left_ = 0;
    int assertions_ = 0;
};

struct expected_result {
    int index = -1;
    std::size_t chunks = 0;  // how many chunks the wait read before it matched
    std::size_t start = 0, end = 0;
    std::optional<dz::match_result> match;
};

// What the wait must give: the first pass whose whole working data holds a match.
expected_result whole_search(const std::vector<dz::pattern>& list, const std::string& initial,
                             const std::vector<std::string>& chunks,
                             std::optional<std::ptrdiff_t> window) {
    std::string data = initial;
    for (std::size_t k = 0;; ++k) {
        dz::searcher_re s(list);
        int r = s.search(data, 0, window);
        if (r >= 0) return {r, k, s.start, s.end, s.match};
        if (k == chunks.size()) return {};
        data += chunks[k];
    }
}

// The raw terminal side of a child that never writes: what the test writes to it is what
// the wait reads.
int open_raw_slave(int master) {
    int fd = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// A child that never writes, the raw terminal side on which the test writes what the wait
// reads, and the chunks that the wait's reads hand to the log.
class WaitDifferential : public ::testing::Test {
  protected:
    WaitDifferential() : child("/bin/sleep", {"600"}, 10) {}
    void SetUp() override {
        slave = open_raw_slave(child.child_fd);
        ASSERT_GE(slave, 0);
        child.logfile_read = &log_stream;
    }
    void TearDown() override {
        if (slave >= 0) ::close(slave);
    }

    dz::spawn child;
    int slave = -1;
    chunk_log log;
    std::ostream log_stream{&log};
};

}  // namespace

TEST_F(WaitDifferential, SameResultAsOneSearchOfAllData) {
    std::mt19937 rng(20261221);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    pattern_maker maker(rng);
    // A byte no output holds ends every wait: the last entry finds it.
    const dz::regex terminator("\\x00");
    const char alphabet[] = "aaabbc\r\n";
    const int cases = 3000;

    for (int c = 0; c < cases; ++c) {
        std::vector<dz::pattern> list;
        std::vector<std::string> sources;
        for (int n = 1 + pick(2); n > 0; --n) {
            sources.push_back(maker.pattern());
            list.emplace_back(dz::regex(sources.back(), pick(4) ? dz::regex::dotall : 0u));
        }
        list.emplace_back(terminator);
        std::string initial, output;
        for (int n = pick(4) == 0 ? pick(20) : 0; n > 0; --n) initial += alphabet[pick(8)];
        if (pick(2)) {
            for (int n = pick(160); n > 0; --n) output += alphabet[pick(8)];
        } else {
            // Lines of up to 15 characters, each with its line break.
            while (output.size() < 160 && pick(12)) {
                for (int n = pick(16); n > 0; --n) output += alphabet[pick(6)];
                output += pick(3) ? "\n" : "\r\n";
            }
        }
        output += '\0';
        std::optional<std::ptrdiff_t> window;
        if (pick(4) == 0) window = 1 + pick(30);

        child.buffer = initial;
        child.maxread = 1 + pick(pick(2) ? 4 : 40);
        log.chunks.clear();
        write_all(slave, output);
        int got = child.expect_list(list, 10, window);

        expected_result want = whole_search(list, initial, log.chunks, window);
        std::string incoming = initial;
        for (const auto& chunk : log.chunks) incoming += chunk;
        std::ostringstream what;
        what << "case " << c << ", patterns";
        for (const auto& s : sources) what << " /" << s << "/";
        what << ", initial \"" << initial << "\", output \"" << output.substr(0, output.size() - 1)
             << "\", window " << window.value_or(-1) << ", chunks of at most " << child.maxread;
        ASSERT_EQ(got, want.index) << what.str();
        ASSERT_EQ(log.chunks.size(), want.chunks) << what.str();
        ASSERT_EQ(child.before, incoming.substr(0, want.start)) << what.str();
        ASSERT_EQ(child.after, dz::after_value(incoming.substr(want.start, want.end - want.start)))
            << what.str();
        ASSERT_EQ(child.buffer, incoming.substr(want.end)) << what.str();
        ASSERT_EQ(child.match, dz::match_value(*want.match)) << what.str();

        // Take what the wait left in the terminal, so the next case starts clean.
        std::size_t left = initial.size() + output.size() - incoming.size();
        while (left > 0)
            left -= child.read_nonblocking(static_cast<std::ptrdiff_t>(left), 5).size();
    }
}

// The forms of this PCRE2 whose partial matching misses a match that could still begin, and
// their neighbours; each fed a byte at a time until it matches.
TEST_F(WaitDifferential, PartialMatchingBlindSpots) {
    struct form {
        const char* source;
        unsigned flags;
        std::string output;
    };
    const std::vector<form> forms = {
        {".{3}", dz::regex::dotall, "xxab" + std::string(30, 'c')},
        {"\\G.{3}", dz::regex::dotall, "ab" + std::string(30, 'c')},
        {"a?.{2}", dz::regex::dotall, "X" + std::string(30, 'c')},
        {".{3}", 0, "ab" + std::string(30, 'c')},
        {"x.{2}", dz::regex::dotall, "x" + std::string(30, 'c')},
        {"(?s:.){3}", 0, "ab" + std::string(30, 'c')},
        {"c.{5,}d", dz::regex::dotall, std::string(40, 'c') + "d"},
        {"(?:a|bc.{4})d", dz::regex::dotall, std::string(20, 'b') + "bcxxxxd"},
    };
    child.maxread = 1;
    for (const auto& f : forms) {
        std::vector<dz::pattern> list{dz::regex(f.source, f.flags), dz::regex("\\x00")};
        child.buffer.clear();
        log.chunks.clear();
        write_all(slave, f.output + '\0');
        int got = child.expect_list(list, 10);
        expected_result want = whole_search(list, "", log.chunks, std::nullopt);
        EXPECT_EQ(got, want.index) << f.source;
        EXPECT_EQ(log.chunks.size(), want.chunks) << f.source;
        EXPECT_EQ(child.match, dz::match_value(*want.match)) << f.source;
        std::size_t read = 0;
        for (const auto& chunk : log.chunks) read += chunk.size();
        std::size_t left = f.output.size() + 1 - read;
        while (left > 0)
            left -= child.read_nonblocking(static_cast<std::ptrdiff_t>(left), 5).size();
    }
}
