#include "didorar_udazar/patterns.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>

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
    ~code() {
        pcre2_code_free(re);
        pcre2_code_free(twin);
    }
};

namespace {

// The engine's limits. The interpreter keeps its backtracking frames on the heap; these
// figures let ordinary patterns run on 16 MiB and more (README, measured per byte of
// subject: "(a|b)*$" takes 2.4 match calls, 2 levels of depth and 288 bytes of heap) and stop
// a pathological pattern after a few seconds or 8 GiB.
constexpr uint32_t match_limit = 100'000'000;
constexpr uint32_t depth_limit = 50'000'000;
constexpr uint32_t heap_limit_kib = 8u * 1024 * 1024;

pcre2_match_context* limits() {
    static pcre2_match_context* ctx = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        if (!c) throw std::bad_alloc();
        pcre2_set_match_limit(c, match_limit);
        pcre2_set_depth_limit(c, depth_limit);
        pcre2_set_heap_limit(c, heap_limit_kib);
        return c;
    }();
    return ctx;
}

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

std::string limit_value(int rc) {
    switch (rc) {
        case PCRE2_ERROR_MATCHLIMIT:
            return std::to_string(match_limit);
        case PCRE2_ERROR_DEPTHLIMIT:
            return std::to_string(depth_limit);
        default:
            return std::to_string(heap_limit_kib) + " KiB";
    }
}

pcre2_code* compile(const std::string& source, uint32_t options) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (!ctx) throw std::bad_alloc();
    // A line feed alone ends a line, whatever the library was built with.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   options, &err, &offset, ctx);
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
    if (start > subject.size()) return std::nullopt;
    match_data md(code_->re);
    int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, 0, md.md, limits());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        if (const char* limit = limit_name(rc))
            throw std::runtime_error("regular expression search exceeded the engine's " +
                                     std::string(limit) + " of " + limit_value(rc) + ": \"" +
                                     source_ + "\"");
        throw std::runtime_error("regular expression search failed: " + engine_message(rc) +
                                 ": \"" + source_ + "\"");
    }
    uint32_t count = pcre2_get_ovector_count(md.md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    match_result m;
    m.start = ov[0];
    m.end = ov[1];
    for (uint32_t g = 0; g <= code_->captures && g < count; ++g) {
        if (ov[2 * g] == PCRE2_UNSET)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return m;
}

namespace detail {

regex regex_engine::block(std::size_t size) {
    // The engine takes repeat counts up to 65535: a larger block is built of whole runs.
    constexpr std::size_t most = 65535;
    std::string compiled = ".{" + std::to_string(size % most) + "}";
    if (size >= most) compiled = "(?:.{65535}){" + std::to_string(size / most) + "}" + compiled;
    regex r(std::string(), regex::dotall);
    r.source_ = ".{" + std::to_string(size) + "}";
    auto c = std::make_shared<regex::code>();
    c->re = compile(compiled, PCRE2_DOTALL | PCRE2_ANCHORED);
    r.code_ = std::move(c);
    return r;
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
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(s[i] - '0'), 65535);
        largest = std::max(largest, n);
    }
    return largest + 1;
}

std::optional<std::size_t> regex_engine::resume_point(const regex& r, const std::string& subject,
                                                      std::size_t from) {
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
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         PCRE2_PARTIAL_HARD, md.md, limits());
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

std::string match_result::group(std::size_t n) const {
    if (n >= groups.size()) throw std::out_of_range("no such group");
    return groups[n].value_or(std::string());
}

std::ostream& operator<<(std::ostream& os, const match_result& m) {
    return os << "<match " << m.start << " to " << m.end << ": \""
              << (m.groups.empty() ? std::string() : m.group(0)) << "\">";
}

std::ostream& operator<<(std::ostream& os, const regex& r) {
    return os << "<regex \"" << r.pattern() << "\">";
}

std::ostream& operator<<(std::ostream& os, const pattern& p) {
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
