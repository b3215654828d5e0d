// Reading the child's output with a time-out.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <stdexcept>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {

namespace {

// One read never returns more than the terminal holds; a larger size only wastes memory.
constexpr std::ptrdiff_t largest_read = 1 << 16;

bool readable(int fd, std::optional<double> timeout) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0) detail::throw_errno(EBADF, "poll");
    if (detail::wait_ready(&p, 1, timeout) == 0) return false;
    if (p.revents & POLLNVAL) detail::throw_errno(EBADF, "poll");
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void log_chunk(std::ostream* log, const std::string& chunk) {
    if (!log) return;
    log->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    log->flush();
}

// The first n bytes of a chunk just read, handed to the logs in their order.
std::string logged(std::string& chunk, ssize_t n, std::ostream* first, std::ostream* second) {
    chunk.resize(static_cast<std::size_t>(n));
    log_chunk(first, chunk);
    log_chunk(second, chunk);
    return std::move(chunk);
}

}  // namespace

std::string spawn::read_nonblocking(std::ptrdiff_t size, std::optional<double> timeout_) {
    if (closed) throw std::logic_error("I/O operation on closed file in read_nonblocking().");
    if (size < 1) throw std::invalid_argument("read_nonblocking() needs a size of at least 1.");
    if (timeout_ && *timeout_ == -1) timeout_ = timeout;
    // Refused before anything is taken, so the outcome does not hang on what is ready.
    if (timeout_) detail::refuse_nan(*timeout_, "A time-out");

    // Output that is there at once is what every road below would return; taking it first
    // spares the liveness test, whose end is then collected by the next call that waits.
    std::string chunk(static_cast<std::size_t>(std::min(size, largest_read)), '\0');
    {
        pollfd p{child_fd, POLLIN, 0};
        if (child_fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            ssize_t n;
            do {
                n = ::read(child_fd, chunk.data(), chunk.size());
            } while (n < 0 && errno == EINTR);
            if (n > 0) return logged(chunk, n, logfile, logfile_read);
        }
    }

    if (!isalive()) {
        if (!readable(child_fd, 0)) {
            flag_eof = true;
            throw EOF_("End Of File (EOF) in read_nonblocking(). Braindead platform.");
        }
    } else if (_irix_hack) {
        if (!readable(child_fd, 2) && !isalive()) {
            flag_eof = true;
            throw EOF_("End Of File (EOF) in read_nonblocking(). Pokey platform.");
        }
    }

    if (!readable(child_fd, timeout_)) {
        if (!isalive()) {
            flag_eof = true;
            throw EOF_("End of File (EOF) in read_nonblocking(). Very pokey platform.");
        }
        throw TIMEOUT("Timeout exceeded in read_nonblocking().");
    }

    ssize_t n;
    do {
        n = ::read(child_fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        flag_eof = true;
        throw EOF_("End Of File (EOF) in read_nonblocking(). Exception style platform.");
    }
    if (n == 0) {
        flag_eof = true;
        throw EOF_("End Of File (EOF) in read_nonblocking(). Empty string style platform.");
    }
    return logged(chunk, n, logfile, logfile_read);
}

}  // namespace didorar_udazar
