// The two matchers of a pattern wait: plain strings and compiled regular expressions.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "didorar_udazar/patterns.hpp"

namespace didorar_udazar {

// Plain strings, matched literally.
class searcher_string {
  public:
    // Entries that are not plain strings or markers are kept and fail the search.
    explicit searcher_string(const std::vector<pattern>& strings);

    std::string str() const;
    // The position in the caller's list of the entry whose match begins earliest, or -1.
    int search(const std::string& buffer, std::size_t freshlen,
               std::optional<std::ptrdiff_t> searchwindowsize = std::nullopt);

    int eof_index = -1;
    int timeout_index = -1;
    std::vector<std::pair<int, pattern>> _strings;
    // Set together by a successful search only.
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<std::string> match;
};

// Compiled regular expressions.
class searcher_re {
  public:
    explicit searcher_re(const std::vector<pattern>& patterns);

    std::string str() const;
    int search(const std::string& buffer, std::size_t freshlen,
               std::optional<std::ptrdiff_t> searchwindowsize = std::nullopt);

    int eof_index = -1;
    int timeout_index = -1;
    std::vector<std::pair<int, pattern>> _searches;
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<match_result> match;
};

using any_searcher = std::variant<searcher_string, searcher_re>;

std::ostream& operator<<(std::ostream& os, const searcher_string& s);
std::ostream& operator<<(std::ostream& os, const searcher_re& s);

}  // namespace didorar_udazar
