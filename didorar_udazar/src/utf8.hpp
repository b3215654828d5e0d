// The one UTF-8 reading of text that the controller uses: the command-line splitter and
// sendcontrol count characters the same way.
#pragma once

#include <cstddef>
#include <string>

namespace didorar_udazar::detail {

// The length of the UTF-8 character that starts at s[i] (i < s.size()), with its code point
// in cp. A byte that starts no valid sequence (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value past U+10FFFF) is a character of its own: length 1
// and valid false.
std::size_t next_char(const std::string& s, std::size_t i, char32_t& cp, bool& valid);

}  // namespace didorar_udazar::detail
