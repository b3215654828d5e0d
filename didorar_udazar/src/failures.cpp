/*
 * Captures the call stack when a failure is constructed and renders it as text later, from inside
 * a handler. The constructors store raw addresses; get_trace symbolizes them only when asked. It
 * reads the exception being handled at that moment, not the object it is called on, so outside a
 * handler the result is empty.
 */
#include "didorar_udazar/failures.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "trace.hpp"

namespace didorar_udazar {

// Frames between the capture and the code that raised the failure: capture_stack, this
// constructor and the public constructor that called it.
constexpr int constructor_frames = 3;

// The unnamed int only selects this overload. The base is initialised first, so it copies v before
// value moves from it.
[[gnu::noinline]] ExceptionZazadiv::ExceptionZazadiv(std::string v, int)
    : std::runtime_error(v),
      value(std::move(v)),
      trace_(detail::capture_stack(constructor_frames)) {
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] ExceptionZazadiv::ExceptionZazadiv(std::string v)
    : ExceptionZazadiv(std::move(v), 0) {
    // Work after the delegated call keeps it from becoming a tail call, which would drop this
    // frame and upset the count in constructor_frames.
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] EOF_::EOF_(std::string v) : ExceptionZazadiv(std::move(v), 0) {
    asm volatile("" ::: "memory");
}

[[gnu::noinline]] TIMEOUT::TIMEOUT(std::string v) : ExceptionZazadiv(std::move(v), 0) {
    asm volatile("" ::: "memory");
}

bool ExceptionZazadiv::_filter_not_zazadiv(const trace_entry& trace_list_item) {
    return trace_list_item.file.find("zazadiv.cpp") == std::string::npos;
}

[[gnu::noinline]] std::string ExceptionZazadiv::get_trace() const {
    std::exception_ptr handled = std::current_exception();
    if (!handled) return {};
    std::vector<std::uintptr_t> raised;
    try {
        std::rethrow_exception(handled);
    } catch (const ExceptionZazadiv& e) {
        raised = e.trace_;
    } catch (...) {
        return {};
    }
    // The frames from the handler's level outwards are shared with the stack of this call:
    // drop the common outer part, keeping the handler's own frame.
    std::vector<std::uintptr_t> here = detail::capture_stack(2);
    // With raised {A, B, H1, M} and here {H2, M}, M is dropped, H1 differs from H2, and keep ends
    // at 3.
    std::size_t keep = raised.size();
    std::size_t j = here.size();
    while (keep > 0 && j > 0 && raised[keep - 1] == here[j - 1]) {
        --keep;
        --j;
    }
    std::string out;
    // Counts down from keep - 1, so the outermost frame is printed first and the raising one last.
    for (std::size_t i = keep; i-- > 0;) {
        for (const trace_entry& e : detail::symbolize(raised[i])) {
            if (!_filter_not_zazadiv(e)) continue;
            out += "  File \"" + e.file + "\", line " + std::to_string(e.line) + ", in " +
                   e.function + "\n";
            if (!e.source_line.empty()) out += "    " + e.source_line + "\n";
        }
    }
    asm volatile("" ::: "memory");
    return out;
}

std::ostream& operator<<(std::ostream& os, const ExceptionZazadiv& e) {
    return os << e.value;
}
std::ostream& operator<<(std::ostream& os, eof_marker_t) {
    return os << "<EOF marker>";
}
std::ostream& operator<<(std::ostream& os, timeout_marker_t) {
    return os << "<TIMEOUT marker>";
}

std::string failure_kind(const std::exception& e) {
    const char* name = typeid(e).name();
    int status = 0;
    // The demangler allocates with malloc, hence free as the deleter; if it fails, the mangled
    // name is returned.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace didorar_udazar
