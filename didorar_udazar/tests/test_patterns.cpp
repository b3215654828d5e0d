// The regular-expression wrapper: positions, groups, flags, byte subjects, bad sources.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/searchers.hpp"

namespace dz = didorar_udazar;
using groups_t = std::vector<std::optional<std::string>>;

namespace {

// Offsets count bytes, and the span is half-open: {2, 5} covers bytes 2, 3 and 4. Source and
// subject are std::string so that they can carry NUL bytes.
struct search_case {
    const char* name;
    std::string source;
    unsigned flags;
    std::string subject;
    std::size_t start;
    std::optional<std::pair<std::size_t, std::size_t>> span;  // absent: no match
};

// GoogleTest finds this by argument-dependent lookup. The instantiation below gives no name
// generator, so its tests are only numbered, and this text ties a failure to its row.
void PrintTo(const search_case& c, std::ostream* os) {
    *os << c.name;
}

class Search : public ::testing::TestWithParam<search_case> {};

TEST_P(Search, Span) {
    const auto& c = GetParam();
    dz::regex re(c.source, c.flags);
    auto m = re.search(c.subject, c.start);
    if (!c.span) {
        EXPECT_EQ(m, std::nullopt);
        // A row without a span is finished here; the checks below dereference both optionals.
        return;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->start, c.span->first);
    EXPECT_EQ(m->end, c.span->second);
    ASSERT_FALSE(m->groups.empty());
    // Group 0 must be exactly the text between the reported positions, so the two ways of
    // describing a match cannot drift apart.
    EXPECT_EQ(m->groups[0], c.subject.substr(m->start, m->end - m->start));
}

using dz::regex;
using span = std::pair<std::size_t, std::size_t>;

// In "aabbbab" the first run of "b" covers 2 to 5: a start of 3 gives {3, 5} and a start of 5
// gives {6, 7}. A start equal to the length can still match empty, while one beyond it finds
// nothing. Subjects and sources with a NUL need the explicit length, or the string would stop at
// that byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Search,
    ::testing::Values(
        search_case{"first_match", "b+", regex::none, "aabbbab", 0, span{2, 5}},
        // Positions count in the whole subject, not from the start position.
        search_case{"from_inside_a_run", "b+", regex::none, "aabbbab", 3, span{3, 5}},
        search_case{"past_first_match", "b+", regex::none, "aabbbab", 5, span{6, 7}},
        search_case{"nothing_after_start", "a", regex::none, "aabbb", 2, std::nullopt},
        // Text before the start position stays visible to look-behind and anchors.
        search_case{"lookbehind_sees_before_start", "(?<=a)b", regex::none, "ab", 1, span{1, 2}},
        search_case{"caret_is_the_subject_start", "^b", regex::none, "ab", 1, std::nullopt},
        search_case{"word_boundary_sees_before_start", "\\bc", regex::none, "abc", 2, std::nullopt},
        search_case{"empty_match_at_end", "$", regex::none, "ab", 2, span{2, 2}},
        search_case{"empty_subject", "x*", regex::none, "", 0, span{0, 0}},
        search_case{"empty_match_first", "x*", regex::none, "abc", 1, span{1, 1}},
        search_case{"start_past_end", "x*", regex::none, "ab", 3, std::nullopt},
        // Anchors are not per line.
        search_case{"dollar_before_final_line_feed", "a$", regex::none, "a\n", 0, span{0, 1}},
        search_case{"no_dollar_before_inner_line_feed", "a$", regex::none, "a\nb", 0, std::nullopt},
        search_case{"no_multiline_by_default", "^b", regex::none, "ab\nb", 0, std::nullopt},
        // dotall
        search_case{"dot_stops_at_line_feed", "a.b", regex::none, "a\nb", 0, std::nullopt},
        search_case{"dotall_dot_takes_line_feed", "a.b", regex::dotall, "a\nb", 0, span{0, 3}},
        search_case{"dot_takes_carriage_return", "a.b", regex::none, "a\rb", 0, span{0, 3}},
        search_case{"greedy_across_lines_with_dotall", "a.*b", regex::dotall, "xa\nb\nb\n", 0,
                    span{1, 6}},
        // ignorecase
        search_case{"case_differs", "abc", regex::none, "xABc", 0, std::nullopt},
        search_case{"ignorecase", "abc", regex::ignorecase, "xABc", 0, span{1, 4}},
        search_case{"ignorecase_class", "[a-c]+", regex::ignorecase, "zzCbA", 0, span{2, 5}},
        search_case{"both_flags", "A.B", regex::ignorecase | regex::dotall, "a\nb", 0, span{0, 3}},
        // Bytes, not characters: a two-byte character is two "." and no byte is rejected.
        search_case{"dot_is_one_byte", "a.z", regex::none, "a\xc3\xa0z", 0, std::nullopt},
        search_case{"two_dots_for_two_bytes", "a..z", regex::none, "a\xc3\xa0z", 0, span{0, 4}},
        search_case{"invalid_utf8_subject", "\xff+", regex::none, "a\xff\xff\xfez", 0, span{1, 3}},
        search_case{"byte_class", "[\\x80-\\xff]+", regex::none, "ab\xe3\x80\x80z\xc3", 0,
                    span{2, 5}},
        search_case{"truncated_sequence_subject", "\xe3\x80", regex::none, "x\xe3\x80 y", 0,
                    span{1, 3}},
        search_case{"nul_in_subject", "b", regex::none, std::string("a\0b", 3), 0, span{2, 3}},
        search_case{"nul_in_source", std::string("a\0b", 3), regex::none, std::string("xa\0b", 4),
                    0, span{1, 4}},
        search_case{"nul_escape", "\\x00", regex::none, std::string("ab\0", 3), 1, span{2, 3}},
        // An empty alternative before a repeat: the match at 0 is found.
        search_case{"empty_alternative_before_repeat", "(?:.a\\s|):+a", regex::dotall, ":a\r:", 0,
                    span{0, 2}},
        // Case folding works on ASCII only, byte by byte.
        search_case{"ignorecase_leaves_high_bytes", "\xc3\xa0", regex::ignorecase, "\xc3\x80", 0,
                    std::nullopt}));

TEST(Groups, AbsentWhenTheyTakeNoPart) {
    dz::regex re("(a)|(b)");
    auto m = re.search("xb");
    ASSERT_TRUE(m);
    // The left alternative failed at "b", so group 1 is absent while group 2 keeps its number.
    // Index 0 is the whole match, which is also what group() returns without an argument.
    EXPECT_EQ(m->groups, (groups_t{"b", std::nullopt, "b"}));
    EXPECT_EQ(m->group(), "b");
    EXPECT_EQ(m->group(2), "b");

    // A group that matched nothing is present and empty, unlike one that took no part.
    m = dz::regex("(x?)b").search("b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"b", ""}));

    // Trailing groups that took no part are still counted.
    m = dz::regex("(a)(b)?(c)?").search("ab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"ab", "a", "b", std::nullopt}));

    // Non-capturing groups are not counted.
    m = dz::regex("(?:a)(b)").search("ab");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"ab", "b"}));

    m = dz::regex("abc").search("zabc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"abc"}));
}

TEST(Groups, HoldTextOfTheSubjectAtSubjectPositions) {
    std::string subject = "key=one; key=two;";
    dz::regex re("key=(\\w+);");
    // Starting at 1 rules out the "key=" at 0, so the second entry is found. It begins after
    // "key=one;" and a space, at 9, and its eight characters end at 17.
    auto m = re.search(subject, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 9u);
    EXPECT_EQ(m->end, 17u);
    EXPECT_EQ(m->groups, (groups_t{"key=two;", "two"}));

    // A group that repeats keeps its last pass.
    m = dz::regex("(?:(\\d)-)+").search("1-2-3-");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"1-2-3-", "3"}));

    // Back-references and named groups count like any other group.
    m = dz::regex("(?<q>['\"])(.*?)\\k<q>").search("say 'it' \"x\"");
    // The back-reference demands the same quote that opened the text, so the match runs from the
    // "'" at 4 to the next "'". The double-quoted part is not reached, because the leftmost match
    // wins.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 4u);
    EXPECT_EQ(m->groups, (groups_t{"'it'", "'", "it"}));
}

TEST(Groups, BeyondTheLastGroupIsAnIndexFailure) {
    auto m = dz::regex("(a)").search("a");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "a");
    // An index past the last group throws, whereas a group that exists but took no part is
    // reported as an empty optional. Here 0 and 1 are the valid indices.
    EXPECT_THROW(m->group(2), std::out_of_range);
}

TEST(Compile, BadSourceIsATypeFailureWithTheCompilersMessage) {
    for (const char* bad : {"(", "a)", "[a", "*a", "a{2,1}", "(?<n>a)(?<n>b)", "\\"}) {
        SCOPED_TRACE(bad);
        // A plain try block is used because the message is checked too. ADD_FAILURE does not
        // return, so the remaining sources are still tried.
        try {
            dz::regex re(bad);
            ADD_FAILURE() << "compiled";
        } catch (const std::invalid_argument& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
    // A byte that is not UTF-8 is no error in a source.
    EXPECT_NO_THROW(dz::regex("\xff\xc3"));
    EXPECT_NO_THROW(dz::regex(""));
}

TEST(Compile, KeepsItsSourceAndFlags) {
    // The last byte is not valid UTF-8, so the comparison below also shows that the source is kept
    // byte for byte.
    std::string source = "a(b|c)\\d+\xff";
    dz::regex re(source, dz::regex::ignorecase);
    EXPECT_EQ(re.pattern(), source);
    EXPECT_EQ(re.compile_flags(), static_cast<unsigned>(dz::regex::ignorecase));
    EXPECT_EQ(dz::regex("x").compile_flags(), static_cast<unsigned>(dz::regex::none));
    std::string with_nul("a\0b", 3);
    EXPECT_EQ(dz::regex(with_nul).pattern(), with_nul);
}

TEST(Compile, CopiesShareTheCompiledCode) {
    dz::regex a("a+b");
    dz::regex b = a;
    // Equality follows the shared compiled code, not the source text: a copy is equal, a second
    // compilation of "a+b" is not.
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.pattern(), "a+b");
    // The same source compiled again is another expression.
    EXPECT_FALSE(a == dz::regex("a+b"));
    // A copy outlives the original and still searches.
    std::optional<dz::regex> original(std::in_place, "x(y)");
    dz::regex copy = *original;
    // Destroys the first owner before the copy searches, so the compiled code must live as long as
    // its last holder.
    original.reset();
    auto m = copy.search("axy");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (groups_t{"xy", "y"}));
}

TEST(LongSubject, MatchNearTheEnd) {
    std::string subject(1u << 20, 'a');
    // The literal is split because a hex escape takes every hex digit that follows it; written in
    // one piece, the "d" of "done" would be read as part of the escape.
    subject +=
        "\xff"
        "done";
    auto m = dz::regex("\\xffdone$").search(subject, 1000);
    ASSERT_TRUE(m);
    // The filler is 1 << 20 bytes long, so the match starts right behind it, and the position is
    // not reduced by the start of 1000.
    EXPECT_EQ(m->start, 1u << 20);
    EXPECT_EQ(m->end, subject.size());
}

TEST(Limits, OrdinaryPatternsHoldOnLongSubjects) {
    std::string ab;
    // Builds "baabaa...", so both alternatives of the group below are really used.
    for (std::size_t i = 0; i < (1u << 20); ++i) ab += i % 3 ? 'a' : 'b';
    for (std::size_t size : {std::size_t{10000}, ab.size()}) {
        SCOPED_TRACE(size);
        std::string subject = ab.substr(0, size);
        std::optional<dz::match_result> m;
        // The group repeats once per character, over a million times for the longer subject. That
        // must neither throw nor hit a limit, and the match must cover the subject from 0 to its
        // end.
        ASSERT_NO_THROW(m = dz::regex("(a|b)*$").search(subject));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->start, 0u);
        EXPECT_EQ(m->end, size);
    }
    // A prompt after 2,000 echoed lines, matched from the first line.
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "echo line " + std::to_string(i) + "\r\n";
    lines += "$ ";
    std::optional<dz::match_result> m;
    // "[^\r]*" cannot cross a line break, so each echoed line is one pass of the group and there
    // is only one way to divide the text. That keeps the work in step with the length, even with
    // 2,000 lines.
    ASSERT_NO_THROW(m = dz::regex("([^\\r]*\\r\\n)+\\$ ", dz::regex::dotall).search(lines));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 0u);
    EXPECT_EQ(m->end, lines.size());
}

TEST(Limits, PathologicalPatternFailsNamingTheLimitAndItsSource) {
    const std::string source = "(\\w+\\s?)*$";
    try {
        // Fifty word characters can be cut into "\w+" pieces in 2^49 ways, and "$" fails at the
        // "!" after each one. An empty match at offset 51 would fit, but earlier starts are tried
        // first, so the search must stop with an error instead of running on.
        dz::regex(source).search(std::string(50, 'a') + "!");
        FAIL() << "the search cannot end within the match limit";
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("match limit"), std::string::npos) << text;
        // The message quotes the source, so a caller with several patterns can tell which one
        // failed.
        EXPECT_NE(text.find("\"" + source + "\""), std::string::npos) << text;
    }
}

// "ab" repeated to size bytes, then tail.
std::string ab_then(std::size_t size, const std::string& tail) {
    std::string s;
    s.reserve(size + tail.size());
    for (std::size_t i = 0; i < size; ++i) s += i % 2 ? 'b' : 'a';
    return s + tail;
}

void expect_limit_failure(const std::function<void()>& search, const std::string& limit,
                          const std::string& source) {
    try {
        search();
        ADD_FAILURE() << "the search must end with the " << limit;
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find(limit + " of "), std::string::npos) << text;
        EXPECT_NE(text.find("\"" + source + "\""), std::string::npos) << text;
    }
}

TEST(Limits, FailingSearchIsBoundedAsAWholeNotPerStart) {
    // From every start the expression runs to the "c" and fails there: each start stays far
    // inside the engine's limit per start, all of them together would take hours.
    const std::string source = "(a|b)*$";
    const std::string subject = ab_then(1u << 20, "c");
    auto t0 = std::chrono::steady_clock::now();
    expect_limit_failure([&] { dz::regex(source).search(subject); }, "match limit", source);
    dz::searcher_re searcher({dz::regex(source)});
    expect_limit_failure([&] { searcher.search(subject, 0); }, "match limit", source);
    // A guard against a search that does not end; its speed is measured in bench/.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 60);
}

TEST(Limits, SearchThatNeedsTooMuchMemoryFailsNamingTheHeapLimit) {
    // The expression keeps 288 bytes of backtracking frames per byte that it repeats over.
    const std::string source = "(a|b)*$";
    expect_limit_failure([&] { dz::regex(source).search(ab_then(4u << 20, "")); }, "heap limit",
                         source);
}

TEST(Printing, MatchAndPatternsPrint) {
    std::ostringstream os;
    auto m = dz::regex("b+").search("abb");
    ASSERT_TRUE(m);
    os << *m;
    // Only the presence of the matched text is required here, which leaves the rest of the printed
    // form free to change.
    EXPECT_NE(os.str().find("bb"), std::string::npos) << os.str();
    std::ostringstream ps;
    // One pattern type holds either plain text or an expression, and both kinds must show their
    // source when printed.
    ps << dz::pattern(std::string("plain")) << "|" << dz::pattern(dz::regex("re+"));
    EXPECT_NE(ps.str().find("plain"), std::string::npos) << ps.str();
    EXPECT_NE(ps.str().find("re+"), std::string::npos) << ps.str();
}

}  // namespace
