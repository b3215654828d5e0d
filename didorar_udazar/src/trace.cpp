#include "trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace didorar_udazar::detail {
namespace {

constexpr int max_frames = 256;

backtrace_state* state() {
    // Made once and kept for the life of the process, as libbacktrace expects.
    static backtrace_state* s = backtrace_create_state(
        nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    return s;
}

std::string demangle(const char* name) {
    if (!name) return "?";
    int status = 0;
    // __cxa_demangle allocates with malloc, so the owner must release with free. For a name that
    // is not mangled, such as main, status is non-zero and the name is returned as it came.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "ns::f(int, char const*) const" reads as "ns::f": the parameters only make entries long.
std::string without_parameters(std::string name) {
    std::size_t end = name.size();
    for (const char* suffix : {" const", " volatile", " &&", " &"}) {
        std::string_view sv(suffix);
        if (end >= sv.size() && std::string_view(name).substr(end - sv.size()) == sv)
            end -= sv.size();
    }
    if (end == 0 || name[end - 1] != ')') return name;
    int depth = 0;
    // Walks back to the parenthesis that matches the last one, so nested ones stay inside: "g(void
    // (*)(int))" goes through depths 1, 2, 1, 2, 1, 0 and is cut to "g". A match at index 0 leaves
    // the name whole rather than empty.
    for (std::size_t i = end; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) return i > 0 ? name.substr(0, i) : name;
    }
    return name;
}

std::string source_line(const std::string& file, int line) {
    if (file.empty() || line <= 0) return {};
    std::ifstream in(file);
    std::string text;
    // Lines count from 1. A file that cannot be opened fails the first getline and gives an empty
    // string, as does a line past the end.
    for (int n = 1; n <= line && std::getline(in, text); ++n) {
        if (n == line) {
            auto b = text.find_first_not_of(" \t");
            if (b == std::string::npos) return {};
            auto e = text.find_last_not_of(" \t\r");
            return text.substr(b, e - b + 1);
        }
    }
    return {};
}

// This libbacktrace puts a DWARF 5 file name behind its directory even when the name is
// absolute (clang writes such names), giving "dir//abs/file"; the absolute part is the file.
std::string file_name(const char* file) {
    if (!file) return "?";
    std::string name = file;
    std::size_t joint = name.find("//");
    if (joint != std::string::npos && ::access(file, F_OK) != 0) name.erase(0, joint + 1);
    return name;
}

}  // namespace

// The unwinder is called directly: sanitizers wrap backtrace(3) in frames of their own.
[[gnu::noinline]] std::vector<std::uintptr_t> capture_stack(int skip) {
    struct walk {
        std::uintptr_t frames[max_frames];
        int n = 0;
    } w;
    auto step = [](_Unwind_Context* ctx, void* data) -> _Unwind_Reason_Code {
        auto* wk = static_cast<walk*>(data);
        // Stacks deeper than max_frames lose their outermost frames, since the walk starts at the
        // innermost.
        if (wk->n >= max_frames) return _URC_END_OF_STACK;
        std::uintptr_t ip = _Unwind_GetIP(ctx);
        if (ip == 0) return _URC_END_OF_STACK;
        wk->frames[wk->n++] = ip;
        return _URC_NO_REASON;
    };
    _Unwind_Backtrace(step, &w);
    std::vector<std::uintptr_t> out;
    // Index 0 is this function itself, which noinline guarantees a frame; skip = 1 therefore
    // starts at the caller. A skip beyond the depth gives an empty vector.
    for (int i = skip; i < w.n; ++i) out.push_back(w.frames[i]);
    asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
    return out;
}

std::vector<trace_entry> symbolize(std::uintptr_t return_address) {
    std::vector<trace_entry> inner_first;
    auto on_line = [](void* data, std::uintptr_t, const char* file, int line,
                      const char* function) -> int {
        auto* v = static_cast<std::vector<trace_entry>*>(data);
        trace_entry e;
        e.file = file_name(file);
        e.line = line;
        e.function = without_parameters(demangle(function));
        v->push_back(std::move(e));
        return 0;
    };
    // The address after the call belongs to the next line; step back into the call.
    backtrace_pcinfo(
        state(), return_address - 1, on_line, [](void*, const char*, int) {}, &inner_first);
    if (inner_first.empty() || (inner_first.size() == 1 && inner_first[0].file == "?")) {
        inner_first.clear();
        trace_entry e;
        e.file = "?";
        auto on_sym = [](void* data, std::uintptr_t, const char* sym, std::uintptr_t,
                         std::uintptr_t) {
            static_cast<trace_entry*>(data)->function = without_parameters(demangle(sym));
        };
        backtrace_syminfo(
            state(), return_address - 1, on_sym, [](void*, const char*, int) {}, &e);
        inner_first.push_back(std::move(e));
    }
    std::vector<trace_entry> out(inner_first.rbegin(), inner_first.rend());
    for (auto& e : out) e.source_line = source_line(e.file, e.line);
    return out;
}

}  // namespace didorar_udazar::detail
