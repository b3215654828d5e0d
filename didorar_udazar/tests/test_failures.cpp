// Failure types, the pattern markers, the component's constants and the call-stack listing.
#include <gtest/gtest.h>

#include <concepts>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"

namespace dz = didorar_udazar;

namespace {

// ---------------------------------------------------------------------------------------------
// Text form and type relationships

template <typename F>
class FailureText : public ::testing::Test {};
using FailureTypes = ::testing::Types<dz::ExceptionZazadiv, dz::EOF_, dz::TIMEOUT>;
TYPED_TEST_SUITE(FailureText, FailureTypes);

TYPED_TEST(FailureText, ValueWhatStrAndStreamAgree) {
    // Embedded line feeds and a NUL-free but non-ASCII message must pass through untouched.
    for (std::string msg :
         {std::string("x"), std::string(""), std::string("line one\nline two: \xc3\xa9\xff")}) {
        TypeParam f(msg);
        EXPECT_EQ(f.value, msg);
        EXPECT_EQ(std::string(f.what()), msg);
        EXPECT_EQ(f.str(), msg);
        std::ostringstream os;
        os << f;
        EXPECT_EQ(os.str(), msg);
        // Printing through a base reference gives the same text.
        const std::exception& base = f;
        EXPECT_EQ(std::string(base.what()), msg);
    }
}

TYPED_TEST(FailureText, ExplicitSingleArgumentConstruction) {
    static_assert(std::is_constructible_v<TypeParam, std::string>);
    static_assert(!std::is_default_constructible_v<TypeParam>);
    static_assert(!std::is_convertible_v<std::string, TypeParam>);
    static_assert(std::is_base_of_v<std::runtime_error, TypeParam>);
    static_assert(std::is_base_of_v<dz::ExceptionZazadiv, TypeParam>);
}

TEST(FailureTypes, HandlersSelectByType) {
    // Which handler takes each failure: the base handler takes all three, the derived ones
    // only their own kind.
    auto caught_by = [](auto raise) -> std::string {
        try {
            try {
                raise();
            } catch (const dz::EOF_&) {
                return "EOF_";
            }
        } catch (const dz::TIMEOUT&) {
            return "TIMEOUT";
        } catch (const dz::ExceptionZazadiv&) {
            return "ExceptionZazadiv";
        } catch (const std::exception&) {
            return "std::exception";
        }
        return "none";
    };
    EXPECT_EQ(caught_by([] { throw dz::EOF_("e"); }), "EOF_");
    EXPECT_EQ(caught_by([] { throw dz::TIMEOUT("t"); }), "TIMEOUT");
    EXPECT_EQ(caught_by([] { throw dz::ExceptionZazadiv("z"); }), "ExceptionZazadiv");
    EXPECT_EQ(caught_by([] { throw std::runtime_error("r"); }), "std::exception");

    // A handler for EOF_ lets TIMEOUT through to an outer base handler, with its message.
    std::string outer;
    try {
        try {
            throw dz::TIMEOUT("late");
        } catch (const dz::EOF_&) {
            FAIL() << "an EOF_ handler took a TIMEOUT";
        }
    } catch (const dz::ExceptionZazadiv& e) {
        outer = e.str();
        EXPECT_NE(dynamic_cast<const dz::TIMEOUT*>(&e), nullptr);
    }
    EXPECT_EQ(outer, "late");

    // And one for TIMEOUT lets EOF_ through; the launcher's catch-all sees every kind.
    try {
        try {
            throw dz::EOF_("end");
        } catch (const dz::TIMEOUT&) {
            FAIL() << "a TIMEOUT handler took an EOF_";
        }
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "end");
    }
}

TEST(FailureTypes, KindNamesAreDemangled) {
    EXPECT_EQ(dz::failure_kind(dz::ExceptionZazadiv("a")), "didorar_udazar::ExceptionZazadiv");
    EXPECT_EQ(dz::failure_kind(dz::EOF_("a")), "didorar_udazar::EOF_");
    EXPECT_EQ(dz::failure_kind(dz::TIMEOUT("a")), "didorar_udazar::TIMEOUT");
    // The dynamic type counts, not the static one.
    dz::TIMEOUT t("a");
    const std::exception& as_base = t;
    EXPECT_EQ(dz::failure_kind(as_base), "didorar_udazar::TIMEOUT");
    EXPECT_EQ(dz::failure_kind(std::invalid_argument("a")), "std::invalid_argument");
}

// ---------------------------------------------------------------------------------------------
// Markers

TEST(Markers, AreNeverStringsOrFailures) {
    static_assert(!std::equality_comparable_with<dz::eof_marker_t, std::string>);
    static_assert(!std::equality_comparable_with<dz::timeout_marker_t, std::string>);
    static_assert(!std::equality_comparable_with<dz::eof_marker_t, dz::timeout_marker_t>);
    static_assert(!std::equality_comparable_with<dz::eof_marker_t, dz::EOF_>);
    static_assert(!std::is_constructible_v<dz::eof_marker_t, std::string>);
    static_assert(!std::is_constructible_v<dz::eof_marker_t, dz::EOF_>);

    // A pattern list holding the texts "EOF" and "TIMEOUT" holds no marker.
    std::vector<dz::pattern> list = {std::string("EOF"), std::string("TIMEOUT")};
    for (const auto& p : list) {
        EXPECT_FALSE(std::holds_alternative<dz::eof_marker_t>(p));
        EXPECT_FALSE(std::holds_alternative<dz::timeout_marker_t>(p));
        EXPECT_NE(p, dz::pattern(dz::eof_marker));
        EXPECT_NE(p, dz::pattern(dz::timeout_marker));
    }
    std::vector<dz::pattern> with_markers = {dz::eof_marker, std::string("x"), dz::timeout_marker};
    EXPECT_TRUE(std::holds_alternative<dz::eof_marker_t>(with_markers[0]));
    EXPECT_TRUE(std::holds_alternative<dz::timeout_marker_t>(with_markers[2]));
    EXPECT_EQ(with_markers[0], dz::pattern(dz::eof_marker));
    EXPECT_NE(with_markers[0], with_markers[2]);

    // The same holds for the fields after and match.
    EXPECT_NE(dz::after_value(std::string("EOF")), dz::after_value(dz::eof_marker));
    EXPECT_NE(dz::match_value(std::string("TIMEOUT")), dz::match_value(dz::timeout_marker));
    EXPECT_EQ(dz::match_value(dz::timeout_marker), dz::match_value(dz::timeout_marker));
}

TEST(Markers, PrintDistinctlyFromTheirNames) {
    auto text = [](const auto& v) {
        std::ostringstream os;
        os << v;
        return os.str();
    };
    std::string eof = text(dz::eof_marker);
    std::string timeout = text(dz::timeout_marker);
    EXPECT_FALSE(eof.empty());
    EXPECT_FALSE(timeout.empty());
    EXPECT_NE(eof, timeout);
    // A printed marker must not read like the plain string it is not.
    EXPECT_NE(eof, "EOF");
    EXPECT_NE(timeout, "TIMEOUT");
    EXPECT_EQ(text(dz::pattern(dz::eof_marker)), eof);
    EXPECT_EQ(text(dz::after_value(dz::timeout_marker)), timeout);
    EXPECT_EQ(text(dz::match_value(dz::eof_marker)), eof);
}

// ---------------------------------------------------------------------------------------------
// Component constants

TEST(Component, Constants) {
    EXPECT_EQ(dz::version, "2.4");
    EXPECT_EQ(dz::revision, "$Revision: 516 $");
    EXPECT_EQ(dz::platform, "linux");
    const std::vector<std::string_view> expected = {
        "ExceptionZazadiv",   "EOF_",    "TIMEOUT", "spawn", "run", "which",
        "split_command_line", "version", "revision"};
    EXPECT_EQ(std::vector<std::string_view>(dz::all.begin(), dz::all.end()), expected);
}

// ---------------------------------------------------------------------------------------------
// Call-stack listing

struct listing_entry {
    std::string header;  // the `  File "..."` line without its line feed
    std::string file;
    int line = 0;
    std::string function;
    bool has_source = false;
    std::string source;
};

// Reads a listing back into entries; fails the test on any line of another form.
std::vector<listing_entry> parse_listing(const std::string& text) {
    std::vector<listing_entry> out;
    if (text.empty()) return out;
    EXPECT_EQ(text.back(), '\n') << "listing does not end with a line feed";
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("  File \"", 0) == 0) {
            listing_entry e;
            e.header = l;
            auto q = l.find("\", line ", 8);
            EXPECT_NE(q, std::string::npos) << l;
            if (q == std::string::npos) continue;
            e.file = l.substr(8, q - 8);
            auto comma = l.find(", in ", q + 8);
            EXPECT_NE(comma, std::string::npos) << l;
            if (comma == std::string::npos) continue;
            e.line = std::stoi(l.substr(q + 8, comma - (q + 8)));
            e.function = l.substr(comma + 5);
            out.push_back(e);
        } else if (l.rfind("    ", 0) == 0 && !out.empty() && !out.back().has_source) {
            out.back().has_source = true;
            out.back().source = l.substr(4);
        } else {
            ADD_FAILURE() << "unexpected listing line: [" << l << "]";
        }
    }
    return out;
}

std::string stripped_source_line(const std::string& file, int line) {
    std::ifstream in(file);
    std::string text;
    for (int n = 1; n <= line && std::getline(in, text); ++n)
        if (n == line) {
            auto b = text.find_first_not_of(" \t");
            auto e = text.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
        }
    return "<no such line>";
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Kept in memory so that the optimiser cannot prove the raising functions never return.
volatile int raise_kind = 0;

int handler_call_line = 0;
int level_one_call_line = 0;
int level_two_raise_line = 0;

enum kind { kind_base = 1, kind_eof, kind_timeout };

[[gnu::noinline]] void level_two() {
    switch (raise_kind) {
        case kind_base:
            level_two_raise_line = __LINE__ + 1;
            throw dz::ExceptionZazadiv("two levels below");
        case kind_eof:
            level_two_raise_line = __LINE__ + 1;
            throw dz::EOF_("two levels below");
        case kind_timeout:
            level_two_raise_line = __LINE__ + 1;
            throw dz::TIMEOUT("two levels below");
        default:
            break;
    }
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] void level_one() {
    level_one_call_line = __LINE__ + 1;
    level_two();
    asm volatile("" ::: "memory");
}

// The handler's own level: the listing starts here and not in the test body.
[[gnu::noinline]] std::string handle_two_below(int k, std::string* other_object_trace) {
    raise_kind = k;
    std::string listing;
    try {
        handler_call_line = __LINE__ + 1;
        level_one();
        asm volatile("" ::: "memory");
    } catch (const dz::ExceptionZazadiv& e) {
        listing = e.get_trace();
        if (other_object_trace) {
            // The listing is that of the failure being handled, whichever object asks.
            dz::TIMEOUT unrelated("made in the handler");
            *other_object_trace = unrelated.get_trace();
        }
    }
    raise_kind = 0;
    asm volatile("" ::: "memory");
    return listing;
}

void expect_entry(const listing_entry& e, int line, const std::string& function) {
    SCOPED_TRACE(e.header);
    EXPECT_TRUE(ends_with(e.file, "test_failures.cpp")) << e.file;
    EXPECT_EQ(e.line, line);
    EXPECT_NE(e.function.find(function), std::string::npos) << e.function;
    // This file is readable, so each entry carries its source line, stripped.
    ASSERT_TRUE(e.has_source);
    EXPECT_EQ(e.source, stripped_source_line(e.file, e.line));
}

TEST(Trace, EmptyOutsideAnyHandler) {
    dz::ExceptionZazadiv e("never raised");
    EXPECT_EQ(e.get_trace(), "");
    // Also after a handler has finished.
    try {
        throw dz::EOF_("gone");
    } catch (const dz::EOF_&) {
    }
    EXPECT_EQ(e.get_trace(), "");
}

TEST(Trace, EmptyWhileHandlingAFailureOfAnotherKind) {
    dz::ExceptionZazadiv e("asks");
    std::string listing = "unset";
    try {
        throw std::runtime_error("not ours");
    } catch (const std::exception&) {
        listing = e.get_trace();
    }
    EXPECT_EQ(listing, "");
}

TEST(Trace, ListsFromTheHandlerDownToTheRaise) {
    for (int k : {kind_base, kind_eof, kind_timeout}) {
        SCOPED_TRACE("kind " + std::to_string(k));
        std::string other;
        std::string listing = handle_two_below(k, &other);
        std::vector<listing_entry> entries = parse_listing(listing);
        ASSERT_EQ(entries.size(), 3u) << listing;
        // Three entries, three header lines.
        std::size_t headers = 0;
        for (std::size_t p = 0; (p = listing.find("  File \"", p)) != std::string::npos; ++p)
            ++headers;
        EXPECT_EQ(headers, 3u);
        expect_entry(entries[0], handler_call_line, "handle_two_below");
        expect_entry(entries[1], level_one_call_line, "level_one");
        expect_entry(entries[2], level_two_raise_line, "level_two");
        EXPECT_EQ(other, listing);
    }
}

TEST(Trace, InnerHandlerSeesItsOwnFailureThenTheOuterAgain) {
    raise_kind = kind_eof;
    std::string outer_before, inner, outer_after;
    try {
        level_one();
    } catch (const dz::EOF_& outer) {
        outer_before = outer.get_trace();
        try {
            throw dz::TIMEOUT("inner");
        } catch (const dz::TIMEOUT& t) {
            inner = t.get_trace();
        }
        outer_after = outer.get_trace();
    }
    raise_kind = 0;
    auto before = parse_listing(outer_before);
    ASSERT_EQ(before.size(), 3u) << outer_before;
    EXPECT_NE(before[2].function.find("level_two"), std::string::npos);
    // The inner failure was raised at the handler's own level: one entry.
    auto in = parse_listing(inner);
    ASSERT_EQ(in.size(), 1u) << inner;
    EXPECT_TRUE(ends_with(in[0].file, "test_failures.cpp"));
    EXPECT_EQ(outer_after, outer_before);
}

// Defined at the end of this file under other source-file names.
void filtered_level();
void unreadable_level();
int unreadable_call_line = 0;

[[gnu::noinline]] std::string handle_through(void (*level)()) {
    raise_kind = kind_base;
    std::string listing;
    try {
        level();
        asm volatile("" ::: "memory");
    } catch (const dz::ExceptionZazadiv& e) {
        listing = e.get_trace();
    }
    raise_kind = 0;
    asm volatile("" ::: "memory");
    return listing;
}

TEST(Trace, DropsEntriesOfTheFilteredFile) {
    std::string listing = handle_through(filtered_level);
    auto entries = parse_listing(listing);
    // handler, [filtered level dropped], raising level
    ASSERT_EQ(entries.size(), 2u) << listing;
    EXPECT_EQ(listing.find("zazadiv.cpp"), std::string::npos) << listing;
    EXPECT_NE(entries[0].function.find("handle_through"), std::string::npos);
    EXPECT_NE(entries[1].function.find("level_two"), std::string::npos);
    EXPECT_EQ(entries[1].line, level_two_raise_line);
}

TEST(Trace, EntryWithoutReadableSourceHasNoSourceLine) {
    std::string listing = handle_through(unreadable_level);
    auto entries = parse_listing(listing);
    ASSERT_EQ(entries.size(), 3u) << listing;
    EXPECT_TRUE(entries[0].has_source);
    EXPECT_NE(entries[1].file.find("no_such_directory/unreadable.cpp"), std::string::npos)
        << entries[1].file;
    EXPECT_EQ(entries[1].line, unreadable_call_line);
    EXPECT_NE(entries[1].function.find("unreadable_level"), std::string::npos);
    EXPECT_FALSE(entries[1].has_source) << listing;
    EXPECT_TRUE(entries[2].has_source);
    EXPECT_EQ(entries[2].line, level_two_raise_line);
}

}  // namespace

// The functions below are compiled under borrowed file names, so their entries name files that
// do not exist: one that cannot be read, one whose directory part holds the filtered name.
// Nothing may follow them in this file.
namespace {

#line 1 "no_such_directory/unreadable.cpp"
[[gnu::noinline]] void unreadable_level() {
    unreadable_call_line = __LINE__ + 1;
    level_two();
    asm volatile("" ::: "memory");
}

#line 1 "zazadiv.cpp/filtered.cpp"
[[gnu::noinline]] void filtered_level() {
    level_two();
    asm volatile("" ::: "memory");
}

}  // namespace
