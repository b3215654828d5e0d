#include "didorar_udazar/searchers.hpp"

#include <algorithm>
#include <locale>
#include <sstream>
#include <stdexcept>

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
        std::ptrdiff_t offset = searchwindowsize
                                    ? -*searchwindowsize
                                    : -static_cast<std::ptrdiff_t>(freshlen + s->size());
        std::ptrdiff_t len = static_cast<std::ptrdiff_t>(buffer.size());
        std::ptrdiff_t scan = offset < 0 ? std::max<std::ptrdiff_t>(0, len + offset) : offset;
        if (scan > len) continue;
        std::size_t n = buffer.find(*s, static_cast<std::size_t>(scan));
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
    const std::size_t absurd_match = buffer.size();
    std::size_t first_match = absurd_match;
    std::size_t searchstart = 0;
    if (searchwindowsize) {
        std::ptrdiff_t s = static_cast<std::ptrdiff_t>(buffer.size()) - *searchwindowsize;
        searchstart = s > 0 ? static_cast<std::size_t>(s) : 0;
    }
    int best_index = -1;
    std::optional<match_result> best;
    for (const auto& [index, entry] : _searches) {
        const regex* r = std::get_if<regex>(&entry);
        if (!r) throw std::invalid_argument("searcher_re can only search compiled expressions");
        std::optional<match_result> m = r->search(buffer, searchstart);
        if (m && m->start < first_match) {
            first_match = m->start;
            best_index = index;
            best = std::move(m);
        }
    }
    if (first_match == absurd_match) return -1;
    start = first_match;
    match = std::move(best);
    end = match->end;
    return best_index;
}

std::ostream& operator<<(std::ostream& os, const searcher_string& s) {
    return os << s.str();
}
std::ostream& operator<<(std::ostream& os, const searcher_re& s) {
    return os << s.str();
}

}  // namespace didorar_udazar
