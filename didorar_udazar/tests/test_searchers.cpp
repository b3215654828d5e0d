// The two searchers: where the markers go, which entry wins, scan starts and windows, the
// listing text, and what a failing search leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/searchers.hpp"

namespace dz = didorar_udazar;
using dz::eof_marker;
using dz::pattern;
using dz::timeout_marker;
using plist = std::vector<pattern>;

namespace {

// Turns the plain strings of a list into compiled expressions, leaving markers alone.
plist compiled(const plist& list) {
    plist out;
    for (const pattern& p : list) {
        if (const auto* s = std::get_if<std::string>(&p))
            out.emplace_back(dz::regex(*s));
        else
            out.push_back(p);
    }
    return out;
}

template <typename Entries>
std::vector<int> positions(const Entries& entries) {
    std::vector<int> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

// ---------------------------------------------------------------------------------------
// Construction: marker positions and the entry list.

struct build_case {
    const char* name;
    plist list;
    int eof_index;
    int timeout_index;
    std::vector<int> entries;
};

void PrintTo(const build_case& c, std::ostream* os) {
    *os << c.name;
}

class Build : public ::testing::TestWithParam<build_case> {};

TEST_P(Build, StringSearcher) {
    const auto& c = GetParam();
    dz::searcher_string s(c.list);
    EXPECT_EQ(s.eof_index, c.eof_index);
    EXPECT_EQ(s.timeout_index, c.timeout_index);
    EXPECT_EQ(positions(s._strings), c.entries);
    // Each pair holds the caller's entry at that position.
    for (const auto& [n, p] : s._strings) EXPECT_EQ(p, c.list[static_cast<std::size_t>(n)]);
}

TEST_P(Build, RegexSearcher) {
    const auto& c = GetParam();
    plist list = compiled(c.list);
    dz::searcher_re s(list);
    EXPECT_EQ(s.eof_index, c.eof_index);
    EXPECT_EQ(s.timeout_index, c.timeout_index);
    EXPECT_EQ(positions(s._searches), c.entries);
    for (const auto& [n, p] : s._searches) EXPECT_EQ(p, list[static_cast<std::size_t>(n)]);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Build,
    ::testing::Values(
        build_case{"empty", {}, -1, -1, {}}, build_case{"entries_only", {"a", "b"}, -1, -1, {0, 1}},
        build_case{"eof_first", {eof_marker, "a"}, 0, -1, {1}},
        build_case{"both_markers_between", {"a", timeout_marker, "b", eof_marker}, 3, 1, {0, 2}},
        // A repeated marker keeps its last position; the earlier one is recorded nowhere.
        build_case{"timeout_twice", {timeout_marker, "b", timeout_marker}, -1, 2, {1}},
        build_case{"markers_only", {eof_marker, timeout_marker, eof_marker}, 2, 1, {}},
        // The words are no markers.
        build_case{"marker_words", {"EOF", "TIMEOUT"}, -1, -1, {0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Searching plain strings.

struct hit {
    int index;
    std::size_t start;
    std::size_t end;
};

struct string_case {
    const char* name;
    plist list;
    std::string buffer;
    std::size_t freshlen;
    std::optional<std::ptrdiff_t> window;
    std::optional<hit> expected;  // absent: -1
};

void PrintTo(const string_case& c, std::ostream* os) {
    *os << c.name;
}

class StringSearch : public ::testing::TestWithParam<string_case> {};

TEST_P(StringSearch, Result) {
    const auto& c = GetParam();
    dz::searcher_string s(c.list);
    int r = s.search(c.buffer, c.freshlen, c.window);
    if (!c.expected) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(s.match, std::nullopt);
        return;
    }
    ASSERT_EQ(r, c.expected->index);
    EXPECT_EQ(s.start, c.expected->start);
    EXPECT_EQ(s.end, c.expected->end);
    EXPECT_EQ(s.match, std::get<std::string>(c.list[static_cast<std::size_t>(r)]));
}

// "xy" stands at 0 and 6 in this buffer of 10.
const std::string twice = "xyaaaaxyaa";

INSTANTIATE_TEST_SUITE_P(
    Cases, StringSearch,
    ::testing::Values(
        string_case{"empty_buffer", {"a", ""}, "", 0, std::nullopt, std::nullopt},
        string_case{"empty_buffer_window_0", {""}, "", 0, 0, std::nullopt},
        string_case{"earliest_start_wins", {"cd", "ab"}, "abcd", 4, std::nullopt, hit{1, 0, 2}},
        // Equal starts: the earlier entry wins, shorter or longer.
        string_case{
            "equal_start_shorter_first", {"ab", "abc"}, "xabc", 4, std::nullopt, hit{0, 1, 3}},
        string_case{
            "equal_start_longer_first", {"abc", "ab"}, "xabc", 4, std::nullopt, hit{0, 1, 4}},
        string_case{"first_occurrence_in_range", {"a"}, "xaxa", 4, std::nullopt, hit{0, 1, 2}},
        // An empty string is found where its scan starts; at the very end that is no match
        // (see the windows below). Nothing fresh makes the offset 0, which counts from 0.
        string_case{"empty_string_nothing_fresh", {""}, "abc", 0, std::nullopt, hit{0, 0, 0}},
        string_case{"empty_string_inside", {""}, "abc", 1, std::nullopt, hit{0, 2, 2}},
        string_case{"empty_string_at_0", {""}, "abc", 3, std::nullopt, hit{0, 0, 0}},
        string_case{
            "empty_string_loses_to_earlier", {"b", ""}, "abc", 3, std::nullopt, hit{1, 0, 0}},
        string_case{"markers_count", {eof_marker, "x"}, "ax", 2, std::nullopt, hit{1, 1, 2}},
        string_case{"marker_twice",
                    {timeout_marker, "b", timeout_marker},
                    "ab",
                    2,
                    std::nullopt,
                    hit{1, 1, 2}},
        string_case{
            "markers_only", {eof_marker, timeout_marker}, "abc", 3, std::nullopt, std::nullopt},
        string_case{"no_entries", {}, "abc", 3, std::nullopt, std::nullopt},
        string_case{"not_found", {"q"}, "abc", 3, std::nullopt, std::nullopt},
        // Buffer of 10, fresh 3, entry of 2: the scan begins at 5.
        string_case{"fresh_scan_takes_5", {"xy"}, "aaaaaxyaaa", 3, std::nullopt, hit{0, 5, 7}},
        string_case{"fresh_scan_skips_4", {"xy"}, "aaaaxyaaaa", 3, std::nullopt, std::nullopt},
        string_case{
            "fresh_scan_in_fresh_part", {"xy"}, "aaaaaaaaxy", 3, std::nullopt, hit{0, 8, 10}},
        // Each entry gets its own scan start from its own length.
        string_case{
            "fresh_scan_per_entry", {"xy", "xyaa"}, "aaaaxyaaaa", 3, std::nullopt, hit{1, 4, 8}},
        string_case{"fresh_scan_raised_to_0", {"xy"}, "xyaaa", 100, std::nullopt, hit{0, 0, 2}},
        string_case{"nothing_fresh", {"xy"}, twice, 0, std::nullopt, std::nullopt},
        // Window 0 scans the whole buffer; -k scans from k.
        string_case{"window_0", {"xy"}, twice, 0, 0, hit{0, 0, 2}},
        string_case{"window_minus_1", {"xy"}, twice, 10, -1, hit{0, 6, 8}},
        string_case{"window_minus_6", {"xy"}, twice, 10, -6, hit{0, 6, 8}},
        string_case{"window_minus_7", {"xy"}, twice, 10, -7, std::nullopt},
        string_case{"empty_string_at_end_window_minus_len", {""}, twice, 10, -10, std::nullopt},
        string_case{"window_minus_beyond_len", {"", "a"}, twice, 10, -11, std::nullopt},
        // A positive window overrides freshlen both ways.
        string_case{"window_4_ignores_small_fresh", {"xy"}, twice, 0, 4, hit{0, 6, 8}},
        string_case{"window_3_ignores_large_fresh", {"xy"}, twice, 10, 3, std::nullopt},
        string_case{"window_larger_than_buffer", {"xy"}, twice, 0, 100, hit{0, 0, 2}},
        // Extreme values count as the arithmetic says, without wrapping around.
        string_case{"freshlen_max", {"xy"}, twice, SIZE_MAX, std::nullopt, hit{0, 0, 2}},
        string_case{
            "freshlen_max_less_length", {"xy"}, twice, SIZE_MAX - 2, std::nullopt, hit{0, 0, 2}},
        string_case{"empty_string_freshlen_max", {""}, twice, SIZE_MAX, std::nullopt, hit{0, 0, 0}},
        string_case{"window_max", {"xy"}, twice, 0, PTRDIFF_MAX, hit{0, 0, 2}},
        string_case{"window_minus_max", {"", "xy"}, twice, 10, -PTRDIFF_MAX, std::nullopt},
        string_case{"window_min", {"", "xy"}, twice, 10, PTRDIFF_MIN, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Searching compiled expressions.

struct regex_case {
    const char* name;
    plist list;  // plain strings here are compiled before the search
    std::string buffer;
    std::optional<std::ptrdiff_t> window;
    std::optional<hit> expected;
};

void PrintTo(const regex_case& c, std::ostream* os) {
    *os << c.name;
}

class RegexSearch : public ::testing::TestWithParam<regex_case> {};

// freshlen plays no part: every value must give the same result and fields.
TEST_P(RegexSearch, ResultForEveryFreshlen) {
    const auto& c = GetParam();
    plist list = compiled(c.list);
    for (std::size_t freshlen :
         {std::size_t{0}, std::size_t{1}, c.buffer.size(), c.buffer.size() + 50, SIZE_MAX}) {
        SCOPED_TRACE("freshlen " + std::to_string(freshlen));
        dz::searcher_re s(list);
        int r = s.search(c.buffer, freshlen, c.window);
        if (!c.expected) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(s.match, std::nullopt);
            continue;
        }
        ASSERT_EQ(r, c.expected->index);
        EXPECT_EQ(s.start, c.expected->start);
        EXPECT_EQ(s.end, c.expected->end);
        ASSERT_TRUE(s.match.has_value());
        EXPECT_EQ(s.match->start, c.expected->start);
        EXPECT_EQ(s.match->end, c.expected->end);
        EXPECT_EQ(s.match->group(0),
                  c.buffer.substr(c.expected->start, c.expected->end - c.expected->start));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    ::testing::Values(
        regex_case{"empty_buffer", {"a", "", "x*"}, "", std::nullopt, std::nullopt},
        regex_case{"earliest_start_wins", {"c+", "a|b"}, "abc", std::nullopt, hit{1, 0, 1}},
        // Equal starts: the earlier entry wins whatever the lengths.
        regex_case{"equal_start_short_first", {"a", "a+b"}, "xaab", std::nullopt, hit{0, 1, 2}},
        regex_case{"equal_start_long_first", {"a+b", "a"}, "xaab", std::nullopt, hit{0, 1, 4}},
        // An empty match at the very end does not count; at 0 or inside it does.
        regex_case{"end_anchor", {"$"}, "abc", std::nullopt, std::nullopt},
        regex_case{"empty_only_at_end", {"q*\\z"}, "abc", std::nullopt, std::nullopt},
        regex_case{"empty_at_0", {"q*"}, "abc", std::nullopt, hit{0, 0, 0}},
        regex_case{"empty_inside", {"(?=c)"}, "abc", std::nullopt, hit{0, 2, 2}},
        regex_case{"markers_count", {eof_marker, "b"}, "ab", std::nullopt, hit{1, 1, 2}},
        regex_case{"marker_twice", {eof_marker, "b", eof_marker}, "ab", std::nullopt, hit{1, 1, 2}},
        regex_case{"markers_only", {eof_marker, timeout_marker}, "abc", std::nullopt, std::nullopt},
        regex_case{"no_entries", {}, "abc", std::nullopt, std::nullopt},
        regex_case{"no_match", {"q"}, "abc", std::nullopt, std::nullopt},
        // Without a window the whole buffer is searched.
        regex_case{"whole_buffer", {"a"}, "abcabc", std::nullopt, hit{0, 0, 1}},
        // A window of 0 or less never matches, not even an empty expression.
        regex_case{"window_0", {"a", ""}, "abcabc", 0, std::nullopt},
        regex_case{"window_minus_2", {"a", ""}, "abcabc", -2, std::nullopt},
        regex_case{"window_3", {"a"}, "abcabc", 3, hit{0, 3, 4}},
        regex_case{"window_2", {"a"}, "abcabc", 2, std::nullopt},
        // Positions stay buffer positions, and what lies before the window stays visible.
        regex_case{"window_lookbehind", {"(?<=a)b"}, "abcabc", 5, hit{0, 1, 2}},
        regex_case{"window_larger_than_buffer", {"a"}, "abcabc", 100, hit{0, 0, 1}},
        // Extreme windows count as the arithmetic says, without wrapping around.
        regex_case{"window_max", {"a"}, "abcabc", PTRDIFF_MAX, hit{0, 0, 1}},
        regex_case{"window_minus_max", {"a", ""}, "abcabc", -PTRDIFF_MAX, std::nullopt},
        regex_case{"window_min", {"a", ""}, "abcabc", PTRDIFF_MIN, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegexMatch, HoldsGroups) {
    dz::searcher_re s(plist{dz::regex("(a)(x)?(b+)")});
    ASSERT_EQ(s.search("zabb!", 5), 0);
    ASSERT_TRUE(s.match.has_value());
    EXPECT_EQ(s.match->groups,
              (std::vector<std::optional<std::string>>{"abb", "a", std::nullopt, "bb"}));
    EXPECT_EQ(s.start, 1u);
    EXPECT_EQ(s.end, 4u);
}

// ---------------------------------------------------------------------------------------
// A search that finds nothing leaves the fields of the last success.

TEST(KeepsFields, StringSearcher) {
    dz::searcher_string s(plist{"ab", "c"});
    ASSERT_EQ(s.search("xxab", 4), 0);
    for (const std::string& buffer : {std::string("zzzz"), std::string()}) {
        EXPECT_EQ(s.search(buffer, buffer.size()), -1);
        EXPECT_EQ(s.start, 2u);
        EXPECT_EQ(s.end, 4u);
        EXPECT_EQ(s.match, "ab");
    }
    // A later success replaces all three together.
    ASSERT_EQ(s.search("c", 1), 1);
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, 1u);
    EXPECT_EQ(s.match, "c");
}

TEST(KeepsFields, RegexSearcher) {
    dz::searcher_re s(plist{dz::regex("b+")});
    ASSERT_EQ(s.search("abbb", 4), 0);
    const auto first = s.match;
    for (const std::string& buffer : {std::string("zzzz"), std::string()}) {
        EXPECT_EQ(s.search(buffer, buffer.size()), -1);
        EXPECT_EQ(s.start, 1u);
        EXPECT_EQ(s.end, 4u);
        EXPECT_EQ(s.match, first);
    }
    // A window that shuts out the match also finds nothing and keeps them.
    EXPECT_EQ(s.search("bbbbbbbb", 8, 0), -1);
    EXPECT_EQ(s.match, first);
}

// ---------------------------------------------------------------------------------------
// Entries of the wrong kind: kept by the constructor, refused by the search.

TEST(WrongEntries, StringSearcherRefusesCompiledExpression) {
    // The first entry would match; the failure drops it and leaves the fields unset.
    dz::searcher_string s(plist{"a", dz::regex("b")});
    ASSERT_EQ(s._strings.size(), 2u);
    EXPECT_THROW(s.search("ab", 2), std::invalid_argument);
    EXPECT_EQ(s.match, std::nullopt);
    // Its listing takes any entry.
    std::string text;
    EXPECT_NO_THROW(text = s.str());
    EXPECT_EQ(text.rfind("searcher_string:\n    0: \"a\"\n    1: \"", 0), 0u) << text;
}

TEST(WrongEntries, RegexSearcherRefusesPlainString) {
    dz::searcher_re s(plist{dz::regex("a"), std::string("b")});
    ASSERT_EQ(s._searches.size(), 2u);
    EXPECT_THROW(s.search("ab", 2), std::invalid_argument);
    EXPECT_EQ(s.match, std::nullopt);
    EXPECT_THROW(s.str(), std::invalid_argument);
}

TEST(WrongEntries, FailureLeavesEarlierSuccess) {
    dz::searcher_string good(plist{"a"});
    ASSERT_EQ(good.search("xa", 2), 0);
    // Copy the good result into a searcher that also holds a bad entry.
    dz::searcher_string s(plist{"x", dz::regex("b")});
    s.start = good.start;
    s.end = good.end;
    s.match = good.match;
    EXPECT_THROW(s.search("xb", 2), std::invalid_argument);
    EXPECT_EQ(s.start, 1u);
    EXPECT_EQ(s.end, 2u);
    EXPECT_EQ(s.match, "a");
}

// ---------------------------------------------------------------------------------------
// The listing text.

struct listing_case {
    const char* name;
    bool regex_class;
    plist list;
    std::string text;
};

void PrintTo(const listing_case& c, std::ostream* os) {
    *os << c.name;
}

class Listing : public ::testing::TestWithParam<listing_case> {};

TEST_P(Listing, Text) {
    const auto& c = GetParam();
    std::ostringstream os;
    std::string text;
    if (c.regex_class) {
        dz::searcher_re s(c.list);
        text = s.str();
        os << s;
    } else {
        dz::searcher_string s(c.list);
        text = s.str();
        os << s;
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(os.str(), c.text);
}

const plist eleven{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", timeout_marker};

INSTANTIATE_TEST_SUITE_P(
    Texts, Listing,
    ::testing::Values(
        listing_case{"string_empty", false, {}, "searcher_string:"},
        listing_case{"re_empty", true, {}, "searcher_re:"},
        listing_case{"string_entries_and_eof",
                     false,
                     {"abc", eof_marker, "x"},
                     "searcher_string:\n    0: \"abc\"\n    1: EOF\n    2: \"x\""},
        // Markers are listed in the caller's order, not after the entries.
        listing_case{"string_markers_first",
                     false,
                     {timeout_marker, eof_marker, "a"},
                     "searcher_string:\n    0: TIMEOUT\n    1: EOF\n    2: \"a\""},
        listing_case{"string_marker_twice",
                     false,
                     {eof_marker, "a", eof_marker},
                     "searcher_string:\n    1: \"a\"\n    2: EOF"},
        // Quotes and line breaks go out unchanged.
        listing_case{"string_unescaped",
                     false,
                     {"say \"hi\"\nok"},
                     "searcher_string:\n    0: \"say \"hi\"\nok\""},
        listing_case{"string_two_digit_position", false, eleven,
                     "searcher_string:\n    0: \"a\"\n    1: \"b\"\n    2: \"c\"\n    3: \"d\"\n"
                     "    4: \"e\"\n    5: \"f\"\n    6: \"g\"\n    7: \"h\"\n    8: \"i\"\n"
                     "    9: \"j\"\n    10: TIMEOUT"},
        // Compile modes are not shown.
        listing_case{
            "re_entries_and_markers",
            true,
            {dz::regex("a.c"), timeout_marker, dz::regex("X", dz::regex::ignorecase), eof_marker},
            "searcher_re:\n    0: re.compile(\"a.c\")\n    1: TIMEOUT\n"
            "    2: re.compile(\"X\")\n    3: EOF"},
        listing_case{"re_unescaped",
                     true,
                     {dz::regex("\"a\\n\nb\"")},
                     "searcher_re:\n    0: re.compile(\"\"a\\n\nb\"\")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
