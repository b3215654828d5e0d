// What the pattern wait needs from the expression engine beyond regex::search, and the wait's
// own way of searching a buffer that only grows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/searchers.hpp"

namespace didorar_udazar::detail {

// What a search given a deadline throws when it cannot tell by then: the deadline has passed,
// or the one call of the engine that could still tell would not end before it.
struct deadline_passed {};

struct regex_engine {
    // The block of read(size): shown with the source ".{size}", and matched by its length at
    // the search start (a block that fits anywhere fits there), for any size.
    static regex block(std::size_t size);

    // regex::search, ending by deadline (detail::now()) when one is given: once it has passed
    // before the search could tell, deadline_passed is thrown. Without a deadline the search
    // as a whole is bounded by the match limit.
    static std::optional<match_result> search(const regex& r, const std::string& subject,
                                              std::size_t start, std::optional<double> deadline);

    // Whether a match depends on where the search starts, not only on the subject: anchored
    // expressions, \G, the backtracking verbs and every setting but the compile settings
    // that lead the source, a line break that may take two bytes (the engine may skip the
    // LF of a CR LF pair as a start), and look-behind in UTF mode (a search from an offset
    // sees only the longest look-behind before it). Such an expression is searched whole.
    static bool start_dependent(const regex& r);

    // The earliest start at or after from where a match could still begin if more data
    // followed the subject, from the engine's partial matching; absent when it cannot tell
    // (from at the end, or one of the engine's limits reached).
    //
    // This PCRE2 (10.42) misses partial matches that begin near the end: a counted repeat of
    // the any-byte item that starts where the attempt starts and runs past the end, and
    // starts that its minimum-length check skips. Its word on starts within blind_tail of the
    // end (in UTF mode, four bytes for each) is therefore not taken. Nor does its multi-line
    // ^ hold after a line feed at the very end: an expression that may have one is asked in a
    // copy whose ^ holds there. A complete match, such as an empty one at the end, counts as
    // a start, unless \K may have moved its reported start. In UTF mode the point is where a
    // character begins. It is bounded as search is.
    static std::optional<std::size_t> resume_point(const regex& r, const std::string& subject,
                                                   std::size_t from,
                                                   std::optional<double> deadline = std::nullopt);

    // Whether resume_point's answer also bounds where a match of the subject as it is may
    // begin: no start before it holds a match now. Not so when it asks the copy whose ^
    // holds after a final line feed, where a negated ^ fails.
    static bool resume_bounds_search(const regex& r);

    // One more than the largest of the minimum match length and every number in a brace of
    // the source (repeat counts, at most 65535).
    static std::size_t blind_tail(const regex& r);
};

// The search of one pass of a wait. resume holds, per entry, where later passes of the same
// wait may begin; it starts empty and belongs to that one wait, whose buffer only grows and
// whose window stays the same. The result, the fields set and the failures are those of
// s.search on the same buffer, except that with the wait's deadline a search that could not
// tell by then throws deadline_passed.
int search_growing(searcher_re& s, std::vector<std::size_t>& resume, const std::string& buffer,
                   std::optional<std::ptrdiff_t> searchwindowsize,
                   std::optional<double> deadline = std::nullopt);

}  // namespace didorar_udazar::detail
