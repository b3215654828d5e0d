#include "didorar_udazar/searchers.hpp"

#include <algorithm>
#include <cstdint>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "internal.hpp"
#include "matching.hpp"

namespace didorar_udazar {

namespace {

template <typename Entries>
void split_markers(const std::vector<pattern>& list, int& eof_index, int& timeout_index,
                   Entries& entries) {
    for (std::size_t n = 0; n < list.size(); ++n) {
        const pattern& p = list[n];
        if (std::holds_alternative<eof_marker_t>(p))
            eof_index = static_cast<int>(n);
        else if (std::holds_alternative<timeout_marker_t>(p))
            timeout_index = static_cast<int>(n);
        else
            entries.emplace_back(static_cast<int>(n), p);
    }
}

// The lines of a listing, each with its position; the header stands at -1.
std::string join_listing(std::vector<std::pair<int, std::string>> lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i].second;
    }
    return out;
}

void add_marker_lines(std::vector<std::pair<int, std::string>>& lines, int eof_index,
                      int timeout_index) {
    if (eof_index >= 0) lines.emplace_back(eof_index, "    " + std::to_string(eof_index) + ": EOF");
    if (timeout_index >= 0)
        lines.emplace_back(timeout_index, "    " + std::to_string(timeout_index) + ": TIMEOUT");
}

// a + b, or SIZE_MAX when that does not fit.
std::size_t add_saturated(std::size_t a, std::size_t b) {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// The magnitude of a negative window, for every value down to PTRDIFF_MIN.
std::size_t magnitude(std::ptrdiff_t negative) {
    return std::size_t{0} - static_cast<std::size_t>(negative);
}

// Where the scan of one plain string starts. The offset is -(freshlen + length), or minus the
// window: a negative offset counts back from the end (down to 0), any other from the start.
// Past the buffer's end means no scan at all.
std::size_t string_scan_start(std::size_t len, std::size_t freshlen, std::size_t entry_len,
                              std::optional<std::ptrdiff_t> window) {
    if (!window) {
        std::size_t back = add_saturated(freshlen, entry_len);
        if (back == 0) return 0;
        return back >= len ? 0 : len - back;
    }
    if (*window > 0) {
        std::size_t back = static_cast<std::size_t>(*window);
        return back >= len ? 0 : len - back;
    }
    return magnitude(*window);
}

// The larger of 0 and (length - window); a window of 0 or less puts it at or past the end.
std::size_t re_search_start(std::size_t len, std::optional<std::ptrdiff_t> window) {
    if (!window) return 0;
    if (*window > 0) {
        std::size_t w = static_cast<std::size_t>(*window);
        return w >= len ? 0 : len - w;
    }
    return add_saturated(len, magnitude(*window));
}

// The frame of searcher_re.search. With resume points (a wait's pass), each entry is searched
// from its own point when that lies past the search start, and an entry that finds nothing
// moves its point to where a match could still begin once more data arrives.
int search_re(searcher_re& self, std::vector<std::size_t>* resume, const std::string& buffer,
              std::optional<std::ptrdiff_t> searchwindowsize, std::optional<double> deadline) {
    const std::size_t absurd_match = buffer.size();
    std::size_t first_match = absurd_match;
    const std::size_t searchstart = re_search_start(buffer.size(), searchwindowsize);
    int best_index = -1;
    std::optional<match_result> best;
    for (std::size_t i = 0; i < self._searches.size(); ++i) {
        const auto& [index, entry] = self._searches[i];
        const regex* r = std::get_if<regex>(&entry);
        if (!r) throw std::invalid_argument("searcher_re can only search compiled expressions");
        std::size_t from = searchstart;
        if (resume) from = std::max(from, (*resume)[i]);
        bool resumable =
            resume && from < buffer.size() && !detail::regex_engine::start_dependent(*r);
        // Where the resume point also bounds the matches of the data as it is, asking it first
        // lets the search skip the starts before it: each byte is then scanned once.
        bool asked = resumable && detail::regex_engine::resume_bounds_search(*r);
        if (asked) {
            std::optional<std::size_t> p =
                detail::regex_engine::resume_point(*r, buffer, from, deadline);
            if (p) {
                (*resume)[i] = std::max((*resume)[i], *p);
                from = std::max(from, *p);
            }
        }
        std::optional<match_result> m = detail::regex_engine::search(*r, buffer, from, deadline);
        if (m && m->start < first_match) {
            first_match = m->start;
            best_index = index;
            best = std::move(m);
        } else if ((!m || m->start == buffer.size()) && resumable && !asked) {
            // An empty match at the very end is never taken: for the resume it is none.
            std::optional<std::size_t> p =
                detail::regex_engine::resume_point(*r, buffer, from, deadline);
            if (p) (*resume)[i] = std::max((*resume)[i], *p);
        }
    }
    if (first_match == absurd_match) return -1;
    self.start = first_match;
    self.match = std::move(best);
    self.end = self.match->end;
    return best_index;
}

}  // namespace

searcher_string::searcher_string(const std::vector<pattern>& strings) {
    split_markers(strings, eof_index, timeout_index, _strings);
}

std::string searcher_string::str() const {
    std::vector<std::pair<int, std::string>> lines{{-1, "searcher_string:"}};
    for (const auto& [n, s] : _strings) {
        // The pattern's own text form, in the classic locale whatever the program's is.
        std::ostringstream os;
        os.imbue(std::locale::classic());
        os << s;
        lines.emplace_back(n, "    " + std::to_string(n) + ": \"" + os.str() + "\"");
    }
    add_marker_lines(lines, eof_index, timeout_index);
    return join_listing(std::move(lines));
}

int searcher_string::search(const std::string& buffer, std::size_t freshlen,
                            std::optional<std::ptrdiff_t> searchwindowsize) {
    const std::size_t absurd_match = buffer.size();
    std::size_t first_match = absurd_match;
    int best_index = -1;
    const std::string* best = nullptr;
    for (const auto& [index, entry] : _strings) {
        const std::string* s = std::get_if<std::string>(&entry);
        if (!s) throw std::invalid_argument("searcher_string can only search for plain strings");
        std::size_t scan = string_scan_start(buffer.size(), freshlen, s->size(), searchwindowsize);
        if (scan > buffer.size()) continue;
        std::size_t n = buffer.find(*s, scan);
        if (n != std::string::npos && n < first_match) {
            first_match = n;
            best_index = index;
            best = s;
        }
    }
    if (first_match == absurd_match) return -1;
    match = *best;
    start = first_match;
    end = start + best->size();
    return best_index;
}

searcher_re::searcher_re(const std::vector<pattern>& patterns) {
    split_markers(patterns, eof_index, timeout_index, _searches);
}

std::string searcher_re::str() const {
    std::vector<std::pair<int, std::string>> lines{{-1, "searcher_re:"}};
    for (const auto& [n, p] : _searches) {
        const regex* r = std::get_if<regex>(&p);
        if (!r) throw std::invalid_argument("searcher_re holds an entry that is not compiled");
        lines.emplace_back(n,
                           "    " + std::to_string(n) + ": re.compile(\"" + r->pattern() + "\")");
    }
    add_marker_lines(lines, eof_index, timeout_index);
    return join_listing(std::move(lines));
}

int searcher_re::search(const std::string& buffer, std::size_t,
                        std::optional<std::ptrdiff_t> searchwindowsize) {
    return search_re(*this, nullptr, buffer, searchwindowsize, std::nullopt);
}

namespace detail {

int search_growing(searcher_re& s, std::vector<std::size_t>& resume, const std::string& buffer,
                   std::optional<std::ptrdiff_t> searchwindowsize, std::optional<double> deadline) {
    resume.resize(s._searches.size(), 0);
    // A pass that begins near or after the deadline still gets a short search, so that a
    // match the data holds is found whatever the time-out.
    if (deadline) deadline = std::max(*deadline, now() + 0.2);
    return search_re(s, &resume, buffer, searchwindowsize, deadline);
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const searcher_string& s) {
    return os << s.str();
}
std::ostream& operator<<(std::ostream& os, const searcher_re& s) {
    return os << s.str();
}

}  // namespace didorar_udazar
