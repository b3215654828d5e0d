// Waiting for patterns in the child's output.
#include <stdexcept>
#include <type_traits>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"
#include "matching.hpp"

namespace didorar_udazar {

// Turns pattern lists into searchers and runs the wait that reads child output until one of them
// matches. The expect forms compile their strings and go through expect_list, the expect_exact
// forms keep strings literal, and both paths meet in expect_loop. That loop starts from the text
// left in buffer and records its outcome in before, after, match and match_index. The line and
// block readers are waits too, so they overwrite the same fields and take their results from them.
std::vector<pattern> spawn::compile_pattern_list(const pattern& p) const {
    return compile_pattern_list(std::vector<pattern>{p});
}

std::vector<pattern> spawn::compile_pattern_list(const std::vector<pattern>& patterns) const {
    // ignorecase is read when the list is compiled, so changing it later leaves an already
    // compiled list as it was. Expressions that arrive compiled keep their own flags.
    unsigned flags = regex::dotall | (ignorecase ? unsigned{regex::ignorecase} : 0u);
    std::vector<pattern> out;
    out.reserve(patterns.size());
    for (const pattern& p : patterns) {
        if (const std::string* s = std::get_if<std::string>(&p))
            out.emplace_back(regex(*s, flags));
        else
            out.push_back(p);
    }
    return out;
}

int spawn::expect(const std::vector<pattern>& pattern_, std::optional<double> timeout_,
                  std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_list(compile_pattern_list(pattern_), timeout_, searchwindowsize_);
}

int spawn::expect(const pattern& pattern_, std::optional<double> timeout_,
                  std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_list(compile_pattern_list(pattern_), timeout_, searchwindowsize_);
}

int spawn::expect(std::nullopt_t, std::optional<double> timeout_,
                  std::optional<std::ptrdiff_t> searchwindowsize_) {
    // An empty list has nothing to find, so this wait can end only by throwing, at the end of
    // output or on a time-out.
    return expect_list({}, timeout_, searchwindowsize_);
}

int spawn::expect(std::initializer_list<pattern> pattern_, std::optional<double> timeout_,
                  std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect(std::vector<pattern>(pattern_), timeout_, searchwindowsize_);
}

int spawn::expect(const std::vector<std::string>& pattern_, std::optional<double> timeout_,
                  std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect(std::vector<pattern>(pattern_.begin(), pattern_.end()), timeout_,
                  searchwindowsize_);
}

int spawn::expect_list(const std::vector<pattern>& pattern_list, std::optional<double> timeout_,
                       std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_loop(searcher_re(pattern_list), timeout_, searchwindowsize_);
}

int spawn::expect_exact(const std::vector<pattern>& pattern_list, std::optional<double> timeout_,
                        std::optional<std::ptrdiff_t> searchwindowsize_) {
    // The searcher gets only the list, so ignorecase has no effect on an exact wait.
    return expect_loop(searcher_string(pattern_list), timeout_, searchwindowsize_);
}

int spawn::expect_exact(std::initializer_list<pattern> pattern_list, std::optional<double> timeout_,
                        std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_exact(std::vector<pattern>(pattern_list), timeout_, searchwindowsize_);
}

int spawn::expect_exact(const std::vector<std::string>& pattern_list,
                        std::optional<double> timeout_,
                        std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_exact(std::vector<pattern>(pattern_list.begin(), pattern_list.end()), timeout_,
                        searchwindowsize_);
}

int spawn::expect_exact(const pattern& pattern_, std::optional<double> timeout_,
                        std::optional<std::ptrdiff_t> searchwindowsize_) {
    return expect_exact(std::vector<pattern>{pattern_}, timeout_, searchwindowsize_);
}

int spawn::expect_loop(any_searcher searcher_, std::optional<double> timeout_,
                       std::optional<std::ptrdiff_t> searchwindowsize_) {
    searcher = std::move(searcher_);
    any_searcher& s = *searcher;
    if (timeout_ && *timeout_ == -1) timeout_ = timeout;
    // Refused before the first search, so a match already in buffer does not hide it.
    if (timeout_) detail::refuse_nan(*timeout_, "A time-out");
    double end_time = timeout_ ? detail::now() + *timeout_ : 0;
    if (searchwindowsize_ && *searchwindowsize_ == -1) searchwindowsize_ = searchwindowsize;

    std::string incoming = buffer;
    std::size_t freshlen = incoming.size();
    std::optional<double> remaining = timeout_;
    // Each read is followed by a short pause that lets more output gather. The search of the
    // next pass runs within it, so a costly search does not also lengthen the time between
    // reads; the rest of the pause comes before the next read.
    std::optional<double> pause_ends;
    // Where later passes of this wait may begin, per expression: incoming only grows.
    std::vector<std::size_t> resume;
    auto search_pass = [&](auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, searcher_re>) {
            try {
                return detail::search_growing(x, resume, incoming, searchwindowsize_,
                                              timeout_ ? std::optional(end_time) : std::nullopt);
            } catch (const detail::deadline_passed&) {
                // The search could not tell by the deadline: this pass found nothing, and the
                // time left (none, mostly) decides what follows.
                remaining = end_time - detail::now();
                return -1;
            }
        } else {
            return x.search(incoming, freshlen, searchwindowsize_);
        }
    };
    auto marker_indexes = [&] {
        return std::visit([](auto& x) { return std::make_pair(x.eof_index, x.timeout_index); }, s);
    };
    try {
        for (;;) {
            int index = std::visit(search_pass, s);
            if (index >= 0) {
                auto [start, end] =
                    std::visit([](auto& x) { return std::make_pair(x.start, x.end); }, s);
                buffer = incoming.substr(end);
                before = incoming.substr(0, start);
                after = incoming.substr(start, end - start);
                match = std::visit([](auto& x) -> match_value { return *x.match; }, s);
                match_index = index;
                return index;
            }
            if (pause_ends) {
                detail::pause_for(*pause_ends - detail::now());
                if (timeout_) remaining = end_time - detail::now();
            }
            if (remaining && *remaining < 0) throw TIMEOUT("Timeout exceeded in expect_any().");
            std::string chunk = read_nonblocking(maxread, remaining);
            freshlen = chunk.size();
            pause_ends = detail::now() + 0.0001;
            incoming += chunk;
        }
    } catch (const EOF_& e) {
        buffer.clear();
        before = std::move(incoming);
        after = eof_marker;
        int eof_index = marker_indexes().first;
        if (eof_index >= 0) {
            match = eof_marker;
            match_index = eof_index;
            return eof_index;
        }
        match = std::nullopt;
        match_index = std::nullopt;
        throw EOF_(std::string(e.what()) + "\n" + str());
    } catch (const TIMEOUT& e) {
        buffer = incoming;
        before = std::move(incoming);
        after = timeout_marker;
        int timeout_index = marker_indexes().second;
        if (timeout_index >= 0) {
            match = timeout_marker;
            match_index = timeout_index;
            return timeout_index;
        }
        match = std::nullopt;
        match_index = std::nullopt;
        throw TIMEOUT(std::string(e.what()) + "\n" + str());
    } catch (...) {
        before = std::move(incoming);
        after = std::nullopt;
        match = std::nullopt;
        match_index = std::nullopt;
        throw;
    }
}

std::string spawn::read(std::ptrdiff_t size) {
    if (size == 0) return {};
    if (size < 0) {
        // The delimiter found is consumed but not returned; with the default end marker this reads
        // all remaining output.
        expect(delimiter);
        return before.value_or(std::string());
    }
    regex block = detail::regex_engine::block(static_cast<std::size_t>(size));
    int index = expect(std::vector<pattern>{block, delimiter});
    // Index 0 is the block, whose text is in after as a string; otherwise the delimiter came first
    // and before holds the shorter remainder.
    if (index == 0) return std::get<std::string>(*after);
    return before.value_or(std::string());
}

std::string spawn::readline(std::ptrdiff_t size) {
    if (size == 0) return {};
    int index = expect(std::vector<pattern>{std::string("\r\n"), delimiter});
    // The line end is put back, so a blank line gives "\r\n" and not empty text. Output "ab\r\ncd"
    // gives "ab\r\n", then "cd" when the output ends under the default delimiter.
    if (index == 0) return before.value_or(std::string()) + "\r\n";
    return before.value_or(std::string());
}

std::vector<std::string> spawn::readlines(std::ptrdiff_t) {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = readline();
        // Empty text means the delimiter was met with nothing before it, which ends the list.
        if (line.empty()) return lines;
        lines.push_back(std::move(line));
    }
}

}  // namespace didorar_udazar
