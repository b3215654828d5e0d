// Capturing and symbolizing call stacks; the symbolizer stays behind this file.
#pragma once

#include <cstdint>
#include <vector>

#include "didorar_udazar/failures.hpp"

namespace didorar_udazar::detail {

// Return addresses of the calling stack, innermost first, without the `skip` innermost
// frames (this function's own frame counts as one).
std::vector<std::uintptr_t> capture_stack(int skip);

// The source entries of one return address, outermost first (an address inside inlined
// code gives one entry per inlining level).
std::vector<trace_entry> symbolize(std::uintptr_t return_address);

}  // namespace didorar_udazar::detail
