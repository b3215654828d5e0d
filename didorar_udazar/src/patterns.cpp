#include "didorar_udazar/patterns.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "internal.hpp"
#include "matching.hpp"

namespace didorar_udazar {

struct regex::code {
    pcre2_code* re = nullptr;
    uint32_t captures = 0;
    uint32_t options = 0;  // the compile options of re
    // Whether the resume point asks the twin below instead of re: a multi-line ^ may stand
    // in the source.
    bool wants_twin = false;
    // re with ^ also true after a line feed at the very end: compiled on first use.
    mutable std::once_flag twin_once;
    mutable pcre2_code* twin = nullptr;
    // read(size)'s block: matched by its length at the search start, not by the engine, whose
    // expression for it would overflow from a few hundred MiB on.
    std::optional<std::size_t> block;
    ~code() {
        pcre2_code_free(re);
        pcre2_code_free(twin);
    }
};

namespace {

// The engine counts its match limit per start position, so a search is bounded here as a
// whole: the start positions are searched in slices (the offset limit), each call of the
// engine with a limit per start that begins low and rises while the search may go on. Between
// calls a search with a deadline checks the time; one without spends a budget of matcher
// calls, counted as the most that each call could have made. Figures measured: README.
constexpr uint64_t budget_base = 100'000'000;
constexpr uint64_t budget_per_byte = 64;
// The most calls of the matcher that one call of the engine may make while its starts are
// cheap, which keeps the time between two checks of the deadline short.
constexpr uint64_t slice_calls = uint64_t{1} << 20;
constexpr uint64_t first_start_limit = 16;
// Expressions that cannot be searched in slices are searched in one call, bounded per start.
constexpr uint32_t per_start_limit = 100'000'000;
constexpr uint32_t depth_limit = 50'000'000;
// The frame vector grows by doubling and keeps the old block until the new one holds its copy,
// so one search's frames take at most twice this.
constexpr uint32_t heap_limit_kib = 512 * 1024;

struct match_context {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    match_context() {
        if (!ctx) throw std::bad_alloc();
        pcre2_set_depth_limit(ctx, depth_limit);
        pcre2_set_heap_limit(ctx, heap_limit_kib);
    }
    ~match_context() { pcre2_match_context_free(ctx); }
    match_context(const match_context&) = delete;
    match_context& operator=(const match_context&) = delete;
};

// Holds the offsets of one match call, sized for the pattern's groups. Copying is deleted because
// two owners would free md twice.
struct match_data {
    pcre2_match_data* md;
    explicit match_data(const pcre2_code* re)
        : md(pcre2_match_data_create_from_pattern(re, nullptr)) {
        if (!md) throw std::bad_alloc();
    }
    ~match_data() { pcre2_match_data_free(md); }
    match_data(const match_data&) = delete;
    match_data& operator=(const match_data&) = delete;
};

std::string engine_message(int rc) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    return reinterpret_cast<char*>(msg);
}

// A null result means the code is not a resource limit; callers use that to tell exhaustion from
// other errors. Running out of memory counts as the heap limit.
const char* limit_name(int rc) {
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
            return "match limit";
        case PCRE2_ERROR_DEPTHLIMIT:
            return "depth limit";
        case PCRE2_ERROR_HEAPLIMIT:
        case PCRE2_ERROR_NOMEMORY:
            return "heap limit";
        default:
            return nullptr;
    }
}

// The outcome of a bounded search: the engine's last return code, and for the match limit
// the value that was reached.
struct outcome {
    int rc;
    uint64_t match_limit = 0;
};

std::string limit_value(const outcome& o) {
    switch (o.rc) {
        case PCRE2_ERROR_MATCHLIMIT:
            return std::to_string(o.match_limit);
        case PCRE2_ERROR_DEPTHLIMIT:
            return std::to_string(depth_limit);
        default:
            return std::to_string(heap_limit_kib) + " KiB";
    }
}

[[noreturn]] void throw_search_failure(const outcome& o, const std::string& source) {
    if (const char* limit = limit_name(o.rc))
        throw std::runtime_error("regular expression search exceeded the engine's " +
                                 std::string(limit) + " of " + limit_value(o) + ": \"" + source +
                                 "\"");
    throw std::runtime_error("regular expression search failed: " + engine_message(o.rc) + ": \"" +
                             source + "\"");
}

uint32_t pattern_info(const pcre2_code* re, uint32_t what, uint32_t otherwise) {
    uint32_t v = 0;
    return pcre2_pattern_info(re, what, &v) == 0 ? v : otherwise;
}

// The first position at or after from where the engine's own start-of-match check (a known
// first byte, or a set of them) lets a match begin; the end when there is none. The engine
// scans for it past the offset limit of a slice, and would scan again from the next slice.
class start_filter {
  public:
    start_filter(const pcre2_code* re, bool utf) {
        if (pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, 0) == 1) {
            // Either case of a letter: the engine's caseless check takes the ASCII other case.
            // A UTF-8 lead byte is left to the engine.
            uint32_t unit = pattern_info(re, PCRE2_INFO_FIRSTCODEUNIT, 0);
            if (utf && unit >= 0x80) return;
            units_[0] = static_cast<char>(unit);
            units_[1] = (unit | 0x20u) - 'a' < 26 ? static_cast<char>(unit ^ 0x20u) : units_[0];
            kind_ = units;
        } else if (const uint8_t* bits = nullptr;
                   pcre2_pattern_info(re, PCRE2_INFO_FIRSTBITMAP, &bits) == 0 && bits) {
            std::copy(bits, bits + 32, bits_);
            kind_ = bitmap;
        }
    }

    std::size_t next(const std::string& subject, std::size_t from) const {
        const std::size_t len = subject.size();
        if (kind_ == units) {
            std::size_t a = subject.find(units_[0], from);
            std::size_t b = units_[1] == units_[0] ? a : subject.find(units_[1], from);
            return std::min({a, b, len});
        }
        if (kind_ == bitmap) {
            for (; from < len; ++from) {
                auto c = static_cast<unsigned char>(subject[from]);
                if (bits_[c / 8] & (1u << (c % 8))) break;
            }
        }
        return from;
    }

  private:
    enum { none, units, bitmap } kind_ = none;
    char units_[2] = {};
    uint8_t bits_[32] = {};
};

// pcre2_match from start on, bounded as the comment on the limits says. Returns the code of
// the call that decided: a match, a partial match, no match, or a failure. slices: whether a
// search from a later start gives what one search gives there, which holds for every
// expression that does not depend on where the search starts.
outcome bounded_match(const pcre2_code* re, bool slices, const std::string& subject,
                      std::size_t start, uint32_t options, pcre2_match_data* md,
                      std::optional<double> deadline) {
    match_context mc;
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const std::size_t len = subject.size();
    const uint32_t all = pattern_info(re, PCRE2_INFO_ALLOPTIONS, 0);
    const bool anchored = ((all | options) & PCRE2_ANCHORED) != 0;
    if (!anchored && !slices) {
        pcre2_set_match_limit(mc.ctx, per_start_limit);
        return {pcre2_match(re, data, len, start, options, md, mc.ctx), per_start_limit};
    }
    const bool utf = (all & PCRE2_UTF) != 0;
    const start_filter filter(re, utf);
    // With a deadline a start may take the engine's limit per start, as in one whole search;
    // a limit set in the pattern itself ((*LIMIT_MATCH=n)) is the lower one.
    const uint64_t most = std::min<uint64_t>(pattern_info(re, PCRE2_INFO_MATCHLIMIT, UINT32_MAX),
                                             deadline ? per_start_limit : UINT32_MAX);
    const uint64_t budget = budget_base + budget_per_byte * (len - start);
    uint64_t spent = 0;
    uint64_t limit = first_start_limit;
    // The latest call that reached its limit: what it allowed per start, and its time.
    uint64_t reached = 0;
    double reached_time = 0;
    std::size_t from = start;
    for (;;) {
        if (!deadline && spent >= budget) return {PCRE2_ERROR_MATCHLIMIT, budget};
        if (!deadline) limit = std::min(limit, budget - spent);
        uint64_t starts = anchored ? 1 : std::max<uint64_t>(1, slice_calls / limit);
        if (!deadline) starts = std::min(starts, (budget - spent) / limit);
        if (deadline && starts == 1 && reached && limit > reached) {
            // A call over one start is as long as its limit allows: it must end by the deadline.
            double left = *deadline - detail::now();
            double fits = left > 0 ? static_cast<double>(reached) * left / reached_time : 0;
            if (fits < static_cast<double>(limit)) limit = static_cast<uint64_t>(fits);
            if (limit <= reached) throw detail::deadline_passed{};
        }
        const std::size_t last = len - from < starts ? len : from + (starts - 1);
        if (!anchored) pcre2_set_offset_limit(mc.ctx, last);
        pcre2_set_match_limit(mc.ctx, static_cast<uint32_t>(limit));
        const double t0 = deadline ? detail::now() : 0;
        int rc = pcre2_match(re, data, len, from, options, md, mc.ctx);
        if (rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_MATCHLIMIT) return {rc};
        spent += starts * limit;
        if (rc == PCRE2_ERROR_MATCHLIMIT) {
            if (limit >= most) return {rc, most};
            reached = limit;
            if (deadline) reached_time = std::max(detail::now() - t0, 1e-6);
            limit = std::min(limit * 4, most);
        } else {
            if (anchored || last == len) return {rc};
            from = filter.next(subject, last + 1);
            // A start inside a UTF-8 character is not a start; the engine refuses it.
            while (utf && from < len && (subject[from] & 0xc0) == 0x80) ++from;
            limit = std::max(first_start_limit, limit / 2);
        }
        if (deadline && detail::now() >= *deadline) throw detail::deadline_passed{};
    }
}

pcre2_code* compile(const std::string& source, uint32_t options) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (!ctx) throw std::bad_alloc();
    // A line feed alone ends a line, whatever the library was built with.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The offset limit bounds how far one call of the engine advances (bounded_match); in the
    // interpreter the option changes nothing else.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   options | PCRE2_USE_OFFSET_LIMIT, &err, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (!re)
        throw std::invalid_argument(engine_message(err) + " at position " + std::to_string(offset));
    return re;
}

// Whether a multi-line ^ may stand in the source: a ^ that is not escaped, and multi-line
// mode from the options or from a setting inside the pattern, (?m) or (?m:...). A ^ in a
// class or a quote also counts.
bool may_have_multiline_circumflex(const std::string& s, uint32_t options) {
    bool caret = false, multiline = (options & PCRE2_MULTILINE) != 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '^') {
            caret = true;
        } else if (s[i] == '(' && i + 1 < s.size() && s[i + 1] == '?') {
            std::size_t j = i + 2;
            while (j < s.size() &&
                   (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '-' || s[j] == '^'))
                ++j;
            if (j < s.size() && (s[j] == ')' || s[j] == ':') && s.find('m', i + 2) < j)
                multiline = true;
        }
    }
    return caret && multiline;
}

// Whether the escape \<letter> stands in the source.
bool mentions_escape(const std::string& s, char letter) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\\' && s[++i] == letter) return true;
    return false;
}

// Where the settings that lead the source end, when each is one whose meaning is the same
// wherever a search starts: the compile settings, the line-break and \R conventions and the
// limits. (*NOTEMPTY_ATSTART) and everything after the first other item are left to the
// caller's scan.
std::size_t leading_settings_end(const std::string& s) {
    static const std::string names =
        " UTF UCP NO_AUTO_POSSESS NO_DOTSTAR_ANCHOR NO_JIT NO_START_OPT NOTEMPTY"
        " CR LF CRLF ANY ANYCRLF NUL BSR_ANYCRLF BSR_UNICODE ";
    static const std::string limits = " LIMIT_DEPTH LIMIT_HEAP LIMIT_MATCH LIMIT_RECURSION ";
    std::size_t i = 0;
    while (s.compare(i, 2, "(*") == 0) {
        std::size_t close = s.find(')', i);
        if (close == std::string::npos) break;
        std::string item = s.substr(i + 2, close - i - 2);
        if (item.find(' ') != std::string::npos) break;
        std::size_t eq = item.find('=');
        bool known;
        if (eq == std::string::npos) {
            known = names.find(" " + item + " ") != std::string::npos;
        } else {
            bool number =
                eq + 1 < item.size() && std::all_of(item.begin() + eq + 1, item.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                });
            known = number && limits.find(" " + item.substr(0, eq) + " ") != std::string::npos;
        }
        if (!known) break;
        i = close + 1;
    }
    return i;
}

}  // namespace

regex::regex(std::string source, unsigned flags) : source_(std::move(source)), flags_(flags) {
    uint32_t options = 0;
    if (flags & ignorecase) options |= PCRE2_CASELESS;
    if (flags & dotall) options |= PCRE2_DOTALL;
    auto c = std::make_shared<code>();
    c->re = compile(source_, options);
    c->options = options;
    pcre2_pattern_info(c->re, PCRE2_INFO_CAPTURECOUNT, &c->captures);
    uint32_t all = 0;
    pcre2_pattern_info(c->re, PCRE2_INFO_ALLOPTIONS, &all);
    c->wants_twin = may_have_multiline_circumflex(source_, all);
    code_ = std::move(c);
}

std::optional<match_result> regex::search(const std::string& subject, std::size_t start) const {
    return detail::regex_engine::search(*this, subject, start, std::nullopt);
}

namespace detail {

regex regex_engine::block(std::size_t size) {
    regex r(std::string(), regex::dotall);
    r.source_ = ".{" + std::to_string(size) + "}";
    auto c = std::make_shared<regex::code>();
    // Anchored, so that the block counts as depending on where a search starts.
    c->re = compile(std::string(), PCRE2_DOTALL | PCRE2_ANCHORED);
    c->block = size;
    r.code_ = std::move(c);
    return r;
}

std::optional<match_result> regex_engine::search(const regex& r, const std::string& subject,
                                                 std::size_t start,
                                                 std::optional<double> deadline) {
    if (start > subject.size()) return std::nullopt;
    const regex::code& c = *r.code_;
    if (c.block) {
        if (subject.size() - start < *c.block) return std::nullopt;
        match_result m{start, start + *c.block, {}};
        m.groups.emplace_back(subject.substr(start, *c.block));
        return m;
    }
    match_data md(c.re);
    outcome o = bounded_match(c.re, !start_dependent(r), subject, start, 0, md.md, deadline);
    if (o.rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (o.rc < 0) throw_search_failure(o, r.source_);
    uint32_t count = pcre2_get_ovector_count(md.md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    match_result m;
    m.start = ov[0];
    m.end = ov[1];
    for (uint32_t g = 0; g <= c.captures && g < count; ++g) {
        if (ov[2 * g] == PCRE2_UNSET)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return m;
}

bool regex_engine::start_dependent(const regex& r) {
    uint32_t options = 0, newline = 0;
    pcre2_pattern_info(r.code_->re, PCRE2_INFO_ALLOPTIONS, &options);
    if (options & PCRE2_ANCHORED) return true;
    // With a line break that may take two bytes, the engine skips the LF of a CR LF pair as a
    // start (after a failed attempt at the CR, or when a leading .* ties matches to line
    // starts) where a search that begins at that LF tries it.
    pcre2_pattern_info(r.code_->re, PCRE2_INFO_NEWLINE, &newline);
    if (newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
        newline == PCRE2_NEWLINE_ANYCRLF)
        return true;
    // In UTF mode a search from an offset treats what lies before the offset, less the
    // longest look-behind, as absent; a \b inside a look-behind reaches further back.
    const bool utf = (options & PCRE2_UTF) != 0;
    const std::string& s = r.source_;
    for (std::size_t i = leading_settings_end(s); i + 1 < s.size(); ++i) {
        if (s[i] == '\\') {
            if (s[i + 1] == 'G') return true;
            ++i;  // an escaped character, whatever it is
        } else if (s[i] == '(' && s[i + 1] == '*') {
            return true;  // a verb, or a setting out of place
        } else if (utf && s.compare(i, 3, "(?<") == 0 && i + 3 < s.size() &&
                   (s[i + 3] == '=' || s[i + 3] == '!')) {
            return true;
        }
    }
    return false;
}

bool regex_engine::resume_bounds_search(const regex& r) {
    return !r.code_->wants_twin;
}

std::size_t regex_engine::blind_tail(const regex& r) {
    uint32_t minlength = 0;
    pcre2_pattern_info(r.code_->re, PCRE2_INFO_MINLENGTH, &minlength);
    // Every number that follows a brace or a comma: all repeat counts, and harmlessly more
    // (hex escapes, literal text).
    std::size_t largest = minlength;
    const std::string& s = r.source_;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] != '{' && s[i - 1] != ',') continue;
        std::size_t n = 0;
        // For "a{2,30}b" this stops on the comma after reading 2, and the outer step then lands on
        // 30; with a minimum length of 3 the result is 31. Capping at every digit keeps a long
        // number from overflowing.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(s[i] - '0'), 65535);
        largest = std::max(largest, n);
    }
    return largest + 1;
}

std::optional<std::size_t> regex_engine::resume_point(const regex& r, const std::string& subject,
                                                      std::size_t from,
                                                      std::optional<double> deadline) {
    if (from >= subject.size()) return std::nullopt;
    const regex::code& c = *r.code_;
    // A final line feed does not start a line for this PCRE2's multi-line ^, even in a partial
    // search, but it does once more data follows: ask the twin whose ^ holds there.
    const pcre2_code* re = c.re;
    if (c.wants_twin) {
        std::call_once(c.twin_once,
                       [&] { c.twin = compile(r.source_, c.options | PCRE2_ALT_CIRCUMFLEX); });
        re = c.twin;
    }
    match_data md(re);
    int rc =
        bounded_match(re, !start_dependent(r), subject, from, PCRE2_PARTIAL_HARD, md.md, deadline)
            .rc;
    std::size_t seen;
    if (rc == PCRE2_ERROR_NOMATCH) {
        seen = subject.size();
    } else if (rc == PCRE2_ERROR_PARTIAL) {
        seen = pcre2_get_ovector_pointer(md.md)[0];
    } else if (rc >= 0) {
        // The empty match at the end that the searcher rejects, or one that the twin's ^
        // allows: a match could begin there. \K would move the reported start past it.
        if (mentions_escape(r.source_, 'K')) return std::nullopt;
        seen = pcre2_get_ovector_pointer(md.md)[0];
    } else if (limit_name(rc)) {
        return std::nullopt;
    } else {
        throw std::runtime_error("regular expression search failed: " + engine_message(rc) +
                                 ": \"" + r.source_ + "\"");
    }
    std::size_t blind = blind_tail(r);
    uint32_t options = 0;
    pcre2_pattern_info(c.re, PCRE2_INFO_ALLOPTIONS, &options);
    bool utf = (options & PCRE2_UTF) != 0;
    // The engine counts lengths in characters, of up to four bytes each.
    if (utf) blind = blind > SIZE_MAX / 4 ? SIZE_MAX : blind * 4;
    std::size_t trusted = subject.size() > blind ? subject.size() - blind : 0;
    std::size_t point = std::min(seen, trusted);
    // A search may start only where a character starts.
    if (utf)
        while (point > 0 && point < subject.size() &&
               (static_cast<unsigned char>(subject[point]) & 0xC0) == 0x80)
            --point;
    return point;
}

}  // namespace detail

// A group that did not take part reads as an empty string, the same as one that matched nothing;
// look in groups to tell them apart. An index past the last group throws.
std::string match_result::group(std::size_t n) const {
    if (n >= groups.size()) throw std::out_of_range("no such group");
    return groups[n].value_or(std::string());
}

std::ostream& operator<<(std::ostream& os, const match_result& m) {
    // The check for empty groups keeps printing a default-made result from throwing in group(0).
    return os << "<match " << m.start << " to " << m.end << ": \""
              << (m.groups.empty() ? std::string() : m.group(0)) << "\">";
}

std::ostream& operator<<(std::ostream& os, const regex& r) {
    return os << "<regex \"" << r.pattern() << "\">";
}

std::ostream& operator<<(std::ostream& os, const pattern& p) {
    // Prints whichever alternative the variant holds through that type's own operator; the two
    // overloads below work the same way.
    std::visit([&](const auto& v) { os << v; }, p);
    return os;
}
std::ostream& operator<<(std::ostream& os, const after_value& v) {
    std::visit([&](const auto& x) { os << x; }, v);
    return os;
}
std::ostream& operator<<(std::ostream& os, const match_value& v) {
    std::visit([&](const auto& x) { os << x; }, v);
    return os;
}

}  // namespace didorar_udazar
