// The command-line splitter, the program lookup and the ordered environment mapping.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "didorar_udazar/utilities.hpp"

namespace dz = didorar_udazar;
namespace fs = std::filesystem;
using strings = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------------------------------------
// split_command_line

struct split_case {
    const char* name;
    std::string line;
    strings expected;
};

void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.name;
}

class Split : public ::testing::TestWithParam<split_case> {};

TEST_P(Split, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(dz::split_command_line(c.line), c.expected) << "line [" << c.line << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Split,
    ::testing::Values(
        split_case{"empty", "", {}}, split_case{"blanks_only", "   ", {}},
        split_case{"mixed_white_space_only", " \t\n\r ", {}},
        split_case{"leading_blanks", "  ls -l", {"ls", "-l"}},
        split_case{"leading_blank_then_program", " /bin/echo hi", {"/bin/echo", "hi"}},
        split_case{"leading_blanks_then_quote", "  'x y' z", {"x y", "z"}},
        split_case{"runs_and_trailing_blanks", "ls   -l  ", {"ls", "-l"}},
        split_case{"plain", "a b c", {"a", "b", "c"}},
        split_case{"single_quotes_glue", "a'b c'd", {"ab cd"}},
        split_case{"double_quotes_glue", "a\"b c\"d", {"ab cd"}},
        split_case{"adjacent_single_quoted", "'it''s'", {"its"}},
        split_case{"empty_double_quotes_in_word", "a\"\"b", {"ab"}},
        split_case{"escaped_blank", "a\\ b", {"a b"}},
        split_case{"escaped_double_quote", "\\\"", {"\""}},
        split_case{"escaped_single_quote", "\\'", {"'"}},
        split_case{"escaped_backslash", "\\\\", {"\\"}},
        split_case{"escaped_tab_and_letter", "\\\t\\n", {"\tn"}},
        split_case{"no_escape_in_single_quotes", "'a\\b'", {"a\\b"}},
        split_case{"backslash_ends_single_quoted", "'a\\'", {"a\\"}},
        split_case{"double_quote_closes_after_backslash", "\"a\\\"b\"", {"a\\b"}},
        split_case{"other_quote_inside_single", "'say \"hi\"'", {"say \"hi\""}},
        split_case{"other_quote_inside_double", "\"it's\"", {"it's"}},
        split_case{"trailing_backslash_dropped", "ab\\", {"ab"}},
        split_case{"lone_backslash", "\\", {}},
        split_case{"backslash_after_blank_at_end", "a \\", {"a"}},
        split_case{"unterminated_single", "'ab c", {"ab c"}},
        split_case{"unterminated_double", "\"ab c", {"ab c"}},
        split_case{"unterminated_empty_quote", "a '", {"a", ""}},
        split_case{"empty_quoted_between", "a '' b", {"a", "", "b"}},
        split_case{"empty_quoted_first", "'' b", {"", "b"}},
        split_case{"empty_quoted_last", "a ''", {"a", ""}},
        split_case{"empty_quoted_last_then_blanks", "a ''  ", {"a", ""}},
        split_case{"empty_double_quoted_last", "a \"\"", {"a", ""}},
        split_case{"empty_quoted_alone", "''", {""}},
        split_case{"empty_quoted_after_blanks", "  ''", {""}},
        split_case{"two_empty_quoted", "'' \"\"", {"", ""}},
        split_case{"empty_double_quoted_between", "a \"\" b", {"a", "", "b"}},
        split_case{"quote_after_blank_joins_next_word", "x 'y'z", {"x", "yz"}},
        split_case{"blank_after_leading_empty_quote_run", "''  ''  x", {"", "", "x"}}));

// The separators that are not the blank, each between two words and doubled, so that a run of
// them is one separator.
TEST(SplitWhiteSpace, EveryWhiteSpaceCharacterSeparates) {
    const std::vector<std::pair<const char*, std::string>> white = {{"tab", "\t"},
                                                                    {"line feed", "\n"},
                                                                    {"vertical tab", "\v"},
                                                                    {"form feed", "\f"},
                                                                    {"carriage return", "\r"},
                                                                    {"0x1C", "\x1c"},
                                                                    {"0x1D", "\x1d"},
                                                                    {"0x1E", "\x1e"},
                                                                    {"0x1F", "\x1f"},
                                                                    {"U+0085", "\xc2\x85"},
                                                                    {"U+00A0", "\xc2\xa0"},
                                                                    {"U+1680", "\xe1\x9a\x80"},
                                                                    {"U+2000", "\xe2\x80\x80"},
                                                                    {"U+2005", "\xe2\x80\x85"},
                                                                    {"U+200A", "\xe2\x80\x8a"},
                                                                    {"U+2028", "\xe2\x80\xa8"},
                                                                    {"U+2029", "\xe2\x80\xa9"},
                                                                    {"U+202F", "\xe2\x80\xaf"},
                                                                    {"U+205F", "\xe2\x81\x9f"},
                                                                    {"U+3000", "\xe3\x80\x80"}};
    for (const auto& [name, ws] : white) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dz::split_command_line("a" + ws + "b"), (strings{"a", "b"}));
        EXPECT_EQ(dz::split_command_line("a" + ws + ws + " " + ws + "b" + ws), (strings{"a", "b"}));
        EXPECT_EQ(dz::split_command_line(ws + "a"), (strings{"a"}));
        EXPECT_EQ(dz::split_command_line(ws + ws), strings{});
        // Escaped or quoted, the whole character is kept, not a piece of it.
        EXPECT_EQ(dz::split_command_line("a\\" + ws + "b"), (strings{"a" + ws + "b"}));
        EXPECT_EQ(dz::split_command_line("'" + ws + "'x"), (strings{ws + "x"}));
    }
}

TEST(SplitWhiteSpace, NeighboursOfTheWhiteSpaceSetDoNotSeparate) {
    const std::vector<std::pair<const char*, std::string>> not_white = {
        {"U+200B zero width space", "\xe2\x80\x8b"},
        {"U+FEFF", "\xef\xbb\xbf"},
        {"U+180E", "\xe1\xa0\x8e"},
        {"U+00E0 shares the last byte of U+00A0", "\xc3\xa0"},
        {"U+3001 ideographic comma", "\xe3\x80\x81"},
        {"0x1B", "\x1b"},
        {"0x0E", "\x0e"},
        {"0x7F", "\x7f"},
        {"lone byte 0x85", "\x85"},
        {"lone byte 0xA0", "\xa0"},
        {"overlong blank", "\xc0\xa0"},
        {"overlong U+3000", "\xf0\x83\x80\x80"},
    };
    for (const auto& [name, ch] : not_white) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dz::split_command_line("a" + ch + "b"), (strings{"a" + ch + "b"}));
    }
}

TEST(SplitBytes, InvalidUtf8IsKeptByteForByteAndNeverFails) {
    const std::vector<std::pair<std::string, strings>> table = {
        {"\xff a\xc3", {"\xff", "a\xc3"}},
        // A truncated sequence must not swallow the blank or the quote after it.
        {"\xe3\x80 x", {"\xe3\x80", "x"}},
        {"\xe2\x80'z c'", {"\xe2\x80z c"}},
        {"\xc3\\ x", {"\xc3 x"}},
        // Encoded surrogate halves and code points past U+10FFFF are no characters.
        {"\xed\xa0\x80 \xf4\x90\x80\x80", {"\xed\xa0\x80", "\xf4\x90\x80\x80"}},
        // A stray continuation byte, escaped and quoted.
        {"\\\x80 '\x80\xbf'", {"\x80", "\x80\xbf"}},
        {"\xfe\xfe\xfe", {"\xfe\xfe\xfe"}},
        // Valid multi-byte characters next to invalid bytes.
        {"\xe4\xbd\xa0\xff\xe5\xa5\xbd \xf0\x9f\x98\x80",
         {"\xe4\xbd\xa0\xff\xe5\xa5\xbd", "\xf0\x9f\x98\x80"}},
        // NUL is an ordinary character.
        {std::string("a\0b c", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& [line, expected] : table) {
        std::vector<std::string> got;
        ASSERT_NO_THROW(got = dz::split_command_line(line));
        EXPECT_EQ(got, expected);
    }
}

TEST(SplitBytes, EveryByteValueAfterBackslash) {
    // An escaped byte is taken literally whatever it is, a lone UTF-8 lead byte included.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        std::string ch(1, static_cast<char>(b));
        std::vector<std::string> got;
        ASSERT_NO_THROW(got = dz::split_command_line("\\" + ch));
        EXPECT_EQ(got, strings{ch});
    }
}

TEST(SplitLarge, OneMebibyteLines) {
    const std::size_t mib = 1u << 20;
    std::string words;
    words.reserve(mib);
    while (words.size() < mib) words += "ab ";
    auto got = dz::split_command_line(words);
    ASSERT_EQ(got.size(), (mib + 2) / 3);
    EXPECT_EQ(got.front(), "ab");
    EXPECT_EQ(got.back(), "ab");

    std::string quoted = "'" + std::string(mib, 'x') + "'";
    got = dz::split_command_line(quoted);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), mib);

    std::string escapes;
    for (std::size_t i = 0; i < mib / 2; ++i) escapes += "\\ ";
    got = dz::split_command_line(escapes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(mib / 2, ' '));

    std::string ideographic;
    while (ideographic.size() < mib) ideographic += "\xe3\x80\x80";
    EXPECT_EQ(dz::split_command_line(ideographic), strings{});

    // Many empty quoted arguments.
    std::string empties;
    while (empties.size() < mib) empties += "'' ";
    got = dz::split_command_line(empties);
    EXPECT_EQ(got.size(), (mib + 2) / 3);
}

// ---------------------------------------------------------------------------------------------
// which

// Runs a lookup as the unprivileged user nobody in a child process when this process is root,
// otherwise here.
std::optional<std::string> unprivileged(const std::function<std::optional<std::string>()>& f) {
    if (::geteuid() != 0) return f();
    int p[2];
    if (::pipe(p) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 ||
            ::geteuid() == 0)
            ::_exit(3);
        std::optional<std::string> r = f();
        std::string out = r ? "found " + *r : "absent";
        ssize_t n = ::write(p[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(p[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the unprivileged lookup failed: " << st;
    if (out.rfind("found ", 0) == 0) return out.substr(6);
    return std::nullopt;
}

// A directory tree of the test's own; PATH and the current directory are restored after.
class Which : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        char buf[PATH_MAX];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        saved_cwd_ = buf;
        std::string tmpl = (fs::temp_directory_path() / "which-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }

    void TearDown() override {
        if (saved_path_)
            ::setenv("PATH", saved_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
        EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    void file(const std::string& rel, mode_t mode) const {
        fs::create_directories(fs::path(at(rel)).parent_path());
        std::ofstream(at(rel)) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0);
    }

    void dir(const std::string& rel, mode_t mode = 0755) const {
        fs::create_directories(at(rel));
        ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0);
    }

    void path(const std::string& value) const { ::setenv("PATH", value.c_str(), 1); }
    void enter_root() const { ASSERT_EQ(::chdir(root_.c_str()), 0); }

    std::string root_;

  private:
    std::optional<std::string> saved_path_;
    std::string saved_cwd_;
};

TEST_F(Which, SearchesEntriesInOrderAndSkipsWhatIsNotExecutable) {
    file("a/tool", 0644);
    file("b/tool", 0755);
    file("c/tool", 0755);
    path(at("none") + ":" + at("a") + ":" + at("b") + ":" + at("c"));
    EXPECT_EQ(dz::which("tool"), at("b/tool"));
    path(at("c") + ":" + at("b"));
    EXPECT_EQ(dz::which("tool"), at("c/tool"));
    EXPECT_EQ(dz::which("absent-tool"), std::nullopt);
    path(at("a"));
    EXPECT_EQ(dz::which("tool"), std::nullopt);
}

TEST_F(Which, ReadsPathAtEachCall) {
    file("a/tool", 0755);
    path(at("b"));
    EXPECT_EQ(dz::which("tool"), std::nullopt);
    path(at("a"));
    EXPECT_EQ(dz::which("tool"), at("a/tool"));
}

TEST_F(Which, UnsetOrEmptyPathMeansBinThenUsrBin) {
    for (bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "unset" : "empty");
        if (unset)
            ::unsetenv("PATH");
        else
            path("");
        // /bin comes first, whichever of the two holds the program.
        EXPECT_EQ(dz::which("sh"), "/bin/sh");
        EXPECT_EQ(dz::which(""), std::nullopt);
        EXPECT_EQ(dz::which("no-such-program-anywhere"), std::nullopt);
        // A relative name with a directory part that fails here is searched on that path.
        enter_root();
        EXPECT_EQ(dz::which("./sh"), "/bin/./sh");
    }
}

TEST_F(Which, EmptyEntriesStandForTheCurrentDirectoryAndStayRelative) {
    file("tool", 0755);
    enter_root();
    struct {
        std::string path;
        std::optional<std::string> expected;
    } table[] = {
        {at("none") + ":", "tool"},
        {":" + at("none"), "tool"},
        {at("none") + "::" + at("none"), "tool"},
        {at("none"), std::nullopt},
        // An earlier real entry beats the empty one.
        {root_ + ":", at("tool")},
        // A relative entry builds a relative candidate.
        {"none:.", "./tool"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE("PATH=" + c.path);
        path(c.path);
        EXPECT_EQ(dz::which("tool"), c.expected);
    }
}

TEST_F(Which, EntryEndingWithSlashGetsNoSecondOne) {
    file("a/tool", 0755);
    path(at("a") + "/");
    EXPECT_EQ(dz::which("tool"), at("a/tool"));
    path(at("a") + "//");
    EXPECT_EQ(dz::which("tool"), at("a//tool"));
    path(at("a"));
    EXPECT_EQ(dz::which("tool"), at("a/tool"));
}

TEST_F(Which, NameWithDirectoryPart) {
    file("tool", 0755);
    file("noexec", 0644);
    file("bin/noexec", 0755);
    file("bin/sub/prog", 0755);
    file("later/sub/prog", 0755);
    enter_root();
    path(at("none"));
    // Executable where it is named: returned unchanged, not searched.
    EXPECT_EQ(dz::which("./tool"), "./tool");
    EXPECT_EQ(dz::which(at("tool")), at("tool"));
    path(at("bin"));
    EXPECT_EQ(dz::which("./tool"), "./tool");
    // Not executable where it is named: each entry is tried with the name appended.
    EXPECT_EQ(dz::which("./noexec"), at("bin/./noexec"));
    // Not present in the current directory: searched along PATH.
    path(at("none") + ":" + at("bin") + ":" + at("later"));
    EXPECT_EQ(dz::which("sub/prog"), at("bin/sub/prog"));
    path(at("later") + ":" + at("bin"));
    EXPECT_EQ(dz::which("sub/prog"), at("later/sub/prog"));
}

TEST_F(Which, AbsoluteNameIsTestedOnlyAsItself) {
    file("bin/nothere", 0755);
    file("bin/noexec", 0755);
    file("noexec", 0644);
    path(at("bin") + ":" + at("bin") + "/");
    // The same absolute name is tried for each entry: absent, never bin/<name>.
    EXPECT_EQ(dz::which(at("missing/nothere")), std::nullopt);
    EXPECT_EQ(dz::which("/nothere"), std::nullopt);
    EXPECT_EQ(dz::which(at("noexec")), std::nullopt);
    EXPECT_EQ(dz::which(at("bin/nothere")), at("bin/nothere"));
}

// Only a regular file can be executed: a directory, a FIFO or a link to a directory that
// passes the execute test is passed over, in the search and where the name is found as given.
TEST_F(Which, WhatIsNotARegularFileIsPassedOver) {
    dir("a/tool");
    dir("a/sub/prog");
    file("b/tool", 0755);
    file("b/sub/prog", 0755);
    dir("c");
    ASSERT_EQ(::mkfifo(at("c/tool").c_str(), 0755), 0);
    dir("d");
    fs::create_directory_symlink(at("a/tool"), at("d/tool"));
    file("e/real", 0755);
    dir("e/dir");
    fs::create_symlink(at("e/real"), at("e/tool"));
    dir("here/tool");
    enter_root();
    struct {
        std::string path;
        std::string name;
        std::optional<std::string> expected;
    } table[] = {
        {at("a") + ":" + at("b"), "tool", at("b/tool")},
        {at("c") + ":" + at("b"), "tool", at("b/tool")},
        {at("d") + ":" + at("b"), "tool", at("b/tool")},
        {at("a"), "tool", std::nullopt},
        {at("a") + ":" + at("b"), "sub/prog", at("b/sub/prog")},
        // A link to a regular file is that file.
        {at("a") + ":" + at("e"), "tool", at("e/tool")},
        // The name as given is a directory: searched along PATH instead.
        {at("b"), "here/tool", std::nullopt},
        {at("b"), "./a/tool", std::nullopt},
        {at("none") + ":" + at("b"), at("a/tool"), std::nullopt},
        {at("e"), at("e/dir"), std::nullopt},
        {at("e"), at("e/real"), at("e/real")},
        // An empty entry is the current directory, which holds a directory "here/tool".
        {":" + at("b"), "here/tool", std::nullopt},
        {at("none") + "::" + at("b"), "tool", at("b/tool")},
    };
    for (const auto& c : table) {
        SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
        path(c.path);
        EXPECT_EQ(dz::which(c.name), c.expected);
    }
}

// Root passes every permission test, so the lookup runs as the unprivileged user nobody, in a
// child process, when this process is root.
TEST_F(Which, DirectoryWithoutSearchPermissionIsPassedOver) {
    file("a/tool", 0755);
    file("b/tool", 0755);
    file("c/tool", 0700);  // executable for its owner, root, alone
    dir("a", 0600);        // no search permission for anybody but root
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    path(at("a") + ":" + at("c") + ":" + at("b"));
    EXPECT_EQ(unprivileged([] { return dz::which("tool"); }), at("b/tool"));
    ::chmod(at("a").c_str(), 0755);
}

// The empty name names the entry itself, a directory: nothing is found.
TEST_F(Which, EmptyNameFindsNothing) {
    dir("a");
    dir("b");
    file("b/tool", 0755);
    enter_root();
    for (std::string p : {":" + at("a") + ":" + at("b"), at("b") + "/", std::string(":"),
                          at("none") + ":", std::string("/bin:/usr/bin")}) {
        SCOPED_TRACE("PATH=" + p);
        path(p);
        EXPECT_EQ(dz::which(""), std::nullopt);
    }
}

// The file system sees a name only up to a NUL byte, so such a name is refused.
TEST_F(Which, NameWithANulByteIsRefused) {
    file("a/tool", 0755);
    path(at("a"));
    for (const std::string& name :
         {std::string("tool\0x", 6), std::string("\0", 1), at("a/tool") + std::string("\0/x", 3)}) {
        try {
            auto got = dz::which(name);
            ADD_FAILURE() << "found " << got.value_or("nothing");
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "The argument, filename, must not contain a NUL byte.");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// environment

TEST(Environment, LaterAssignmentReplacesInPlace) {
    dz::environment env{{"B", "1"}, {"A", "2"}, {"B", "3"}};
    ASSERT_EQ(env.size(), 2u);
    env.set("C", "4");
    env.set("A", "");
    std::vector<std::pair<std::string, std::string>> items(env.begin(), env.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"B", "3"}, {"A", ""}, {"C", "4"}}));
    EXPECT_EQ(env.get("A"), std::optional<std::string>(""));
    EXPECT_EQ(env.get("B"), "3");
    EXPECT_EQ(env.get("b"), std::nullopt);
    EXPECT_EQ(env.get("D"), std::nullopt);
    EXPECT_TRUE(dz::environment{}.empty());
    // Order is part of the value.
    EXPECT_EQ((dz::environment{{"X", "1"}, {"Y", "2"}}), (dz::environment{{"X", "1"}, {"Y", "2"}}));
    EXPECT_NE((dz::environment{{"X", "1"}, {"Y", "2"}}), (dz::environment{{"Y", "2"}, {"X", "1"}}));
}

// Many names: every one keeps the place of its first assignment, a copy changes apart from
// its original, and equality is about the pairs in order.
TEST(Environment, ManyNamesCopiesAndEquality) {
    dz::environment env;
    const int n = 20000;
    for (int i = n - 1; i >= 0; --i) env.set("N" + std::to_string(i), "first");
    for (int i = 0; i < n; i += 2) env.set("N" + std::to_string(i), std::to_string(i));
    ASSERT_EQ(env.size(), static_cast<std::size_t>(n));
    int expected = n - 1;
    for (const auto& [name, value] : env) {
        ASSERT_EQ(name, "N" + std::to_string(expected));
        ASSERT_EQ(value, expected % 2 ? "first" : std::to_string(expected));
        --expected;
    }
    dz::environment copy = env;
    EXPECT_EQ(copy, env);
    copy.set("N1", "changed");
    copy.set("NEW", "x");
    EXPECT_NE(copy, env);
    EXPECT_EQ(env.get("N1"), "first");
    EXPECT_EQ(env.get("NEW"), std::nullopt);
    EXPECT_EQ(copy.get("N1"), "changed");
    EXPECT_EQ(copy.size(), env.size() + 1);
    EXPECT_EQ(std::prev(copy.end())->first, "NEW");
    dz::environment moved = std::move(copy);
    moved.set("N0", "again");
    EXPECT_EQ(moved.get("N0"), "again");
    EXPECT_EQ(moved.size(), env.size() + 1);
}

}  // namespace
