// Writing to the child.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

namespace {

void log_sent(std::ostream* log, const std::string& s) {
    if (!log) return;
    log->write(s.data(), static_cast<std::streamsize>(s.size()));
    log->flush();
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

// The length of the one UTF-8 character that s must be, or 0 when it is not one character.
std::size_t one_character(const std::string& s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t len = b < 0x80             ? 1
                      : (b & 0xE0) == 0xC0 ? 2
                      : (b & 0xF0) == 0xE0 ? 3
                      : (b & 0xF8) == 0xF0 ? 4
                                           : 1;
    return s.size() == len ? len : 0;
}

}  // namespace

std::ptrdiff_t spawn::send(const std::string& s) {
    detail::pause_for(delaybeforesend);
    log_sent(logfile, s);
    log_sent(logfile_send, s);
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
    std::size_t len = one_character(char_);
    if (len == 0)
        throw std::invalid_argument("sendcontrol() expected a character, but a text of length " +
                                    std::to_string(char_.size()) + " bytes was given");
    if (len > 1) return 0;
    int code = control_code(static_cast<unsigned char>(char_[0]));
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
