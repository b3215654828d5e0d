// The pseudo-terminal child controller: start a program on a pseudo-terminal of its own,
// read from it with time-outs, send to it, relay the user's terminal to it, end and reap it.
#pragma once

#include <array>
#include <string_view>

#include "didorar_udazar/failures.hpp"
#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/run.hpp"
#include "didorar_udazar/searchers.hpp"
#include "didorar_udazar/spawn.hpp"
#include "didorar_udazar/utilities.hpp"

namespace didorar_udazar {

inline constexpr std::string_view version = "2.4";
inline constexpr std::string_view revision = "$Revision: 516 $";
// The exported names, in order.
inline constexpr std::array<std::string_view, 9> all = {
    "ExceptionZazadiv",   "EOF_",    "TIMEOUT", "spawn", "run", "which",
    "split_command_line", "version", "revision"};
// The operating system the library is built for.
inline constexpr std::string_view platform = "linux";

}  // namespace didorar_udazar
