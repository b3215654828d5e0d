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

// Patterns of a plain subset: literals, classes, groups, alternation, counted and open
// repeats, ^ and $. Groups take bounded repeats only, and a pattern has at most two open
// repeats, so that no case backtracks for long.
class pattern_maker {
  public:
    explicit pattern_maker(std::mt19937& rng) : rng_(rng) {}

    std::string pattern() {
        open_left_ = 1;
        return alternation(0);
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

    std::string atom(int depth) {
        static const char* const literals[] = {"a", "b", "c", "\\n", "\\r", "ab"};
        static const char* const classes[] = {"[ab]", "[^a]", "[a\\n]", "[^\\r\\n]", "\\s"};
        switch (pick(depth < 2 ? 9 : 6)) {
            case 0:
            case 1:
            case 2:
                return literals[pick(6)] + repeat();
            case 3:
                return "." + repeat();
            case 4:
                return classes[pick(5)] + repeat();
            case 5:
                return pick(2) ? "^" : "$";
            default: {
                std::string group = (pick(2) ? "(" : "(?:") + alternation(depth + 1) + ")";
                static const char* const bounded[] = {"", "?", "{2}", "{0,2}", "{1,3}"};
                return group + bounded[pick(5)];
            }
        }
    }

    std::mt19937& rng_;
    int open_left_ = 0;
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
        for (int n = pick(160); n > 0; --n) output += alphabet[pick(8)];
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
