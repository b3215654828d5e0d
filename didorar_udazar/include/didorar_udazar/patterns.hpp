// Compiled regular expressions (PCRE2, 8-bit, its interpreter) and the pattern types of the
// matching side. Child data on the matching side is std::string holding bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "didorar_udazar/failures.hpp"

namespace didorar_udazar {

namespace detail {
struct regex_engine;
}

// The result of one successful search: positions are byte offsets into the subject.
struct match_result {
    std::size_t start = 0;
    std::size_t end = 0;
    // Group 0 is the whole match; a group that took no part is absent.
    std::vector<std::optional<std::string>> groups;

    std::string group(std::size_t n = 0) const;
    friend bool operator==(const match_result&, const match_result&) = default;
};

std::ostream& operator<<(std::ostream& os, const match_result& m);

// A compiled regular expression. Copies share the compiled code.
class regex {
  public:
    enum flags : unsigned {
        none = 0,
        ignorecase = 1u << 0,  // case-insensitive
        dotall = 1u << 1,      // the any-character pattern also matches a line break
    };

    // Throws std::invalid_argument with the compiler's message when the source does not
    // compile.
    explicit regex(std::string source, unsigned flags = none);

    // The first match that begins at or after start, searching the whole subject so that
    // reported positions are subject positions. A search that exceeds one of the engine's
    // limits (README) throws std::runtime_error naming the limit and the source.
    std::optional<match_result> search(const std::string& subject, std::size_t start = 0) const;

    const std::string& pattern() const { return source_; }
    unsigned compile_flags() const { return flags_; }

    friend bool operator==(const regex& a, const regex& b) { return a.code_ == b.code_; }

  private:
    friend struct detail::regex_engine;
    struct code;
    std::string source_;
    unsigned flags_;
    std::shared_ptr<const code> code_;
};

std::ostream& operator<<(std::ostream& os, const regex& r);

// One element of a pattern list: a pattern string (a regular-expression source, or a plain
// string for the exact wait), a compiled expression, or one of the two markers.
using pattern = std::variant<std::string, regex, eof_marker_t, timeout_marker_t>;

// What the field after holds: matched data, or the marker that ended a wait.
using after_value = std::variant<std::string, eof_marker_t, timeout_marker_t>;

// What the field match holds: the plain string found, a regular-expression match, or the
// marker that was found.
using match_value = std::variant<std::string, match_result, eof_marker_t, timeout_marker_t>;

std::ostream& operator<<(std::ostream& os, const pattern& p);
std::ostream& operator<<(std::ostream& os, const after_value& v);
std::ostream& operator<<(std::ostream& os, const match_value& v);

}  // namespace didorar_udazar
