// Writing to the child.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ios>
#include <ostream>
#include <stdexcept>
#include <string>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"
#include "utf8.hpp"

namespace didorar_udazar {

namespace {

// A log that cannot take the data stops the send, also when its stream throws nothing.
void log_sent(std::ostream* log, const std::string& s, const char* name) {
    if (!log) return;
    log->write(s.data(), static_cast<std::streamsize>(s.size()));
    if (!*log) throw std::ios_base::failure(std::string(name) + ": the write failed");
    log->flush();
    if (!*log) throw std::ios_base::failure(std::string(name) + ": the flush failed");
}

// The control byte for c, or -1 when it has none.
int control_code(unsigned char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return c - 96;
    switch (c) {
        case '@':
        case '`':
            return 0x00;
        case '[':
        case '{':
            return 0x1B;
        case '\\':
        case '|':
            return 0x1C;
        case ']':
        case '}':
            return 0x1D;
        case '^':
        case '~':
            return 0x1E;
        case '_':
            return 0x1F;
        case '?':
            return 0x7F;
        default:
            return -1;
    }
}

// The number of characters in s, read as the command-line splitter reads UTF-8, and the
// first of them.
std::size_t characters(const std::string& s, char32_t& first, bool& first_valid) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        char32_t cp = 0;
        bool valid = false;
        i += detail::next_char(s, i, cp, valid);
        if (count == 0) first = cp, first_valid = valid;
    }
    return count;
}

}  // namespace

std::ptrdiff_t spawn::send(const std::string& s) {
    detail::pause_for(delaybeforesend);
    log_sent(logfile, s, "logfile");
    log_sent(logfile_send, s, "logfile_send");
    ssize_t n;
    do {
        n = ::write(child_fd, s.data(), s.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) detail::throw_errno("write");
    return n;
}

std::ptrdiff_t spawn::sendline(const std::string& s) {
    std::ptrdiff_t n = send(s);
    return n + send("\n");
}

void spawn::write(const std::string& s) {
    send(s);
}

std::ptrdiff_t spawn::sendcontrol(const std::string& char_) {
    char32_t c = 0;
    bool valid = false;
    std::size_t count = characters(char_, c, valid);
    if (count != 1)
        throw std::invalid_argument("sendcontrol() takes one character, but a text of " +
                                    std::to_string(count) + " characters was given.");
    // A byte that is no valid UTF-8, like every character beyond ASCII, has no control code.
    if (!valid || c > 0x7F) return 0;
    int code = control_code(static_cast<unsigned char>(c));
    if (code < 0) return 0;
    return send(std::string(1, static_cast<char>(code)));
}

namespace {
char control_char_of(int fd, int index) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) detail::throw_errno("tcgetattr");
    return static_cast<char>(t.c_cc[index]);
}
}  // namespace

void spawn::sendeof() {
    send(std::string(1, control_char_of(child_fd, VEOF)));
}

void spawn::sendintr() {
    send(std::string(1, control_char_of(child_fd, VINTR)));
}

void spawn::setlog(std::ostream*) {
    throw ExceptionZazadiv(
        "This method is no longer supported or allowed. Just assign a value to the logfile "
        "member variable.");
}

void spawn::setmaxread(int) {
    throw ExceptionZazadiv(
        "This method is no longer supported or allowed. Just assign a value to the maxread "
        "member variable.");
}

}  // namespace didorar_udazar
