// The echo flag of the child's terminal.
#include <termios.h>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

// Reads and changes the ECHO bit in the termios settings of child_fd, while waitnoecho polls that
// bit through getecho until it is clear or time runs out.
bool spawn::getecho() const {
    termios t{};
    if (::tcgetattr(child_fd, &t) != 0) detail::throw_errno("tcgetattr");
    return (t.c_lflag & ECHO) != 0;
}

void spawn::setecho(bool state) {
    termios t{};
    if (::tcgetattr(child_fd, &t) != 0) detail::throw_errno("tcgetattr");
    if (state)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(child_fd, TCSANOW, &t) != 0) detail::throw_errno("tcsetattr");
}

bool spawn::waitnoecho(std::optional<double> timeout_) {
    if (timeout_ && *timeout_ == -1) timeout_ = timeout;
    // A NaN deadline never passes: the wait would last while echo stays on.
    if (timeout_) detail::refuse_nan(*timeout_, "A time-out");
    double end_time = timeout_ ? detail::now() + *timeout_ : 0;
    for (;;) {
        if (!getecho()) return true;
        if (timeout_ && *timeout_ < 0) return false;
        if (timeout_) timeout_ = end_time - detail::now();
        detail::pause_for(0.1);
    }
}

}  // namespace didorar_udazar
