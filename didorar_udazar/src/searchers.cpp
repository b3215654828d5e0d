// The search operations arrive with the pattern wait; construction and listing are here.
#include "didorar_udazar/searchers.hpp"

#include <algorithm>
#include <sstream>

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

}  // namespace

searcher_string::searcher_string(const std::vector<pattern>& strings) {
    split_markers(strings, eof_index, timeout_index, _strings);
}

searcher_re::searcher_re(const std::vector<pattern>& patterns) {
    split_markers(patterns, eof_index, timeout_index, _searches);
}

}  // namespace didorar_udazar
