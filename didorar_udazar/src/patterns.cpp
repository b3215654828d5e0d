#include "didorar_udazar/patterns.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace didorar_udazar {

struct regex::code {
    pcre2_code* re = nullptr;
    bool jit = false;
    ~code() { pcre2_code_free(re); }
};

namespace {

struct match_data {
    pcre2_match_data* md;
    explicit match_data(const pcre2_code* re)
        : md(pcre2_match_data_create_from_pattern(re, nullptr)) {
        if (!md) throw std::bad_alloc();
    }
    ~match_data() { pcre2_match_data_free(md); }
};

}  // namespace

regex::regex(std::string source, unsigned flags) : source_(std::move(source)), flags_(flags) {
    uint32_t options = 0;
    if (flags & ignorecase) options |= PCRE2_CASELESS;
    if (flags & dotall) options |= PCRE2_DOTALL;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    // A line feed alone ends a line, whatever the library was built with.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(),
                                   options, &err, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (!re) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        throw std::invalid_argument(std::string(reinterpret_cast<char*>(msg)) + " at position " +
                                    std::to_string(offset));
    }
    auto c = std::make_shared<code>();
    c->re = re;
    c->jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
    code_ = std::move(c);
}

std::optional<match_result> regex::search(const std::string& subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    match_data md(code_->re);
    auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = code_->jit ? pcre2_jit_match(code_->re, s, subject.size(), start, 0, md.md, nullptr)
                        : pcre2_match(code_->re, s, subject.size(), start, 0, md.md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(rc, msg, sizeof msg);
        throw std::runtime_error(std::string("regular expression search failed: ") +
                                 reinterpret_cast<char*>(msg));
    }
    uint32_t count = pcre2_get_ovector_count(md.md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
    uint32_t groups = 0;
    pcre2_pattern_info(code_->re, PCRE2_INFO_CAPTURECOUNT, &groups);
    match_result m;
    m.start = ov[0];
    m.end = ov[1];
    for (uint32_t g = 0; g <= groups && g < count; ++g) {
        if (ov[2 * g] == PCRE2_UNSET)
            m.groups.emplace_back(std::nullopt);
        else
            m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    return m;
}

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
