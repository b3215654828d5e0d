/*
 * Provides an environment table, a search for executables along PATH, and a splitter that turns a
 * command line into arguments. The table keeps its pairs in insertion order in items_, while
 * slots_ is a hash index that refers to them by position, so both must change together. The
 * splitter takes its input one character at a time from detail::next_char and uses the validity
 * flag to keep malformed bytes from acting as syntax or white space.
 */
#include "didorar_udazar/utilities.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "utf8.hpp"

namespace didorar_udazar {

environment::environment(std::initializer_list<value_type> items) {
    // Going through set means that a repeated name keeps its first position and takes the last
    // value.
    for (const auto& [name, value] : items) set(name, value);
}

// Linear probing: returns the slot holding name, or the free slot where it belongs. held is the
// position in items_ plus one, with 0 for free. Needs a power-of-two table for the mask, and at
// least one free slot or the loop would not end for an absent name; set keeps at least half of
// them free.
std::size_t environment::slot_of(const std::string& name, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        if (s.held == 0 || (s.hash == hash && items_[s.held - 1].first == name)) return i;
    }
}

void environment::grow() {
    std::vector<slot> slots(slots_.empty() ? 16 : 2 * slots_.size());
    const std::size_t mask = slots.size() - 1;
    // Only the index is rebuilt: items_ does not move, so held stays right, and the stored hash
    // saves hashing the names again. Names are unique, so finding a free slot needs no comparison.
    for (const slot& s : slots_) {
        if (s.held == 0) continue;
        std::size_t i = s.hash & mask;
        while (slots[i].held != 0) i = (i + 1) & mask;
        slots[i] = s;
    }
    slots_.swap(slots);
}

void environment::set(const std::string& name, std::string value) {
    // Must come before the lookup, because growing replaces the slots that s refers to and slot_of
    // cannot work on an empty table. With 16 slots and 8 items, 2 * 9 = 18 exceeds 16 and the
    // table doubles to 32.
    if (2 * (items_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string>{}(name);
    slot& s = slots_[slot_of(name, hash)];
    if (s.held != 0) {
        items_[s.held - 1].second = std::move(value);
        return;
    }
    // The item goes in first, so that items_.size() is already its position plus one.
    items_.emplace_back(name, std::move(value));
    s = slot{hash, items_.size()};
}

std::optional<std::string> environment::get(const std::string& name) const {
    // Before the first set there are no slots, and the mask in slot_of would wrap around.
    if (slots_.empty()) return std::nullopt;
    const slot& s = slots_[slot_of(name, std::hash<std::string>{}(name))];
    if (s.held == 0) return std::nullopt;
    return items_[s.held - 1].second;
}

namespace {
// A directory can pass the execute test but cannot be executed.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> which(const std::string& filename) {
    // The file system would see only the part before the NUL.
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("The argument, filename, must not contain a NUL byte.");
    // A name with a slash is first tried as given; a relative one that fails is still joined to
    // the PATH entries below.
    if (filename.find('/') != std::string::npos && executable_file(filename)) return filename;
    const char* env_path = std::getenv("PATH");
    std::string path = env_path && *env_path ? env_path : "/bin:/usr/bin";
    std::size_t begin = 0;
    for (;;) {
        std::size_t colon = path.find(':', begin);
        // An empty entry means the current directory: with PATH "/bin::/opt/", the name ls is
        // tried as /bin/ls, ls and /opt/ls. After the last colon, npos as the count takes the
        // rest.
        std::string entry = path.substr(begin, colon == std::string::npos ? colon : colon - begin);
        std::string candidate;
        if (!filename.empty() && filename[0] == '/')
            candidate = filename;
        else if (entry.empty() || entry.back() == '/')
            candidate = entry + filename;
        else
            candidate = entry + "/" + filename;
        if (executable_file(candidate)) return candidate;
        if (colon == std::string::npos) break;
        begin = colon + 1;
    }
    return std::nullopt;
}

namespace detail {

std::size_t next_char(const std::string& s, std::size_t i, char32_t& cp, bool& valid) {
    auto b = static_cast<unsigned char>(s[i]);
    valid = true;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t len;
    // The smallest code point that needs this length; a lower result is an overlong form, such as
    // C0 80, which decodes to 0 and is below 0x80.
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        valid = false;
        return 1;
    }
    if (i + len > s.size()) {
        valid = false;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            valid = false;
            return 1;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. After a failure
        // cp may hold such a partial value, so callers must test valid first.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        return 1;
    }
    return len;
}

}  // namespace detail

namespace {

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& command_line) {
    enum state { state_basic, state_esc, state_singlequote, state_doublequote, state_whitespace };
    std::vector<std::string> arg_list;
    std::string arg;
    // Whether an argument has begun: a quote begins one even when it stays empty.
    bool in_arg = false;
    state st = state_basic;
    for (std::size_t i = 0; i < command_line.size();) {
        char32_t cp = 0;
        bool valid = false;
        std::size_t len = detail::next_char(command_line, i, cp, valid);
        std::string_view ch(command_line.data() + i, len);
        i += len;
        bool white = valid && is_white(cp);
        bool ascii = valid && len == 1;
        char c = ascii ? static_cast<char>(cp) : '\0';
        switch (st) {
            case state_basic:
            case state_whitespace:
                if (ascii && c == '\\') {
                    // in_arg is left alone until the escaped character arrives, so a backslash at
                    // the very end of the input adds nothing.
                    st = state_esc;
                } else if (ascii && c == '\'') {
                    st = state_singlequote;
                    in_arg = true;
                } else if (ascii && c == '"') {
                    st = state_doublequote;
                    in_arg = true;
                } else if (white) {
                    if (in_arg) {
                        arg_list.push_back(std::move(arg));
                        // A moved-from string has an unspecified value, so it is cleared before
                        // the next argument.
                        arg.clear();
                        in_arg = false;
                    }
                    st = state_whitespace;
                } else {
                    arg.append(ch);
                    in_arg = true;
                    st = state_basic;
                }
                break;
            case state_esc:
                arg.append(ch);
                in_arg = true;
                st = state_basic;
                break;
            case state_singlequote:
                // A closing quote does not end the argument: ab'cd'ef stays one. Within either
                // kind of quotes a backslash is an ordinary character.
                if (ascii && c == '\'')
                    st = state_basic;
                else
                    arg.append(ch);
                break;
            case state_doublequote:
                if (ascii && c == '"')
                    st = state_basic;
                else
                    arg.append(ch);
                break;
        }
    }
    // No white space follows the last argument, so it is stored here.
    if (in_arg) arg_list.push_back(std::move(arg));
    return arg_list;
}

}  // namespace didorar_udazar
