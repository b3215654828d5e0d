#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "didorar_udazar/spawn.hpp"
#include "internal.hpp"

namespace didorar_udazar {
namespace detail {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {
// Seconds as a timespec; 0 or less is 0, and what time_t cannot hold (infinity included) is
// the longest wait there is.
timespec to_timespec(double seconds) {
    if (!(seconds > 0)) return timespec{0, 0};
    constexpr auto longest = std::numeric_limits<time_t>::max();
    // The double nearest the largest time_t rounds up past it, so compare against 2^63.
    if (seconds >= std::ldexp(1.0, std::numeric_limits<time_t>::digits))
        return timespec{longest, 999999999L};
    double whole = std::floor(seconds);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(whole);
    ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    return ts;
}
}  // namespace

void refuse_nan(double seconds, const char* what) {
    if (std::isnan(seconds))
        throw std::invalid_argument(std::string(what) + " must be a number of seconds, not NaN.");
}

void pause_for(double seconds) {
    refuse_nan(seconds, "A pause");
    if (!(seconds > 0)) return;
    timespec left = to_timespec(seconds);
    // A signal leaves the unslept time in left, so the next round sleeps only the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void throw_errno(int err, const char* call) {
    throw std::system_error(err, std::generic_category(), call);
}
void throw_errno(const char* call) {
    throw_errno(errno, call);
}

int wait_ready(pollfd* fds, std::size_t n, std::optional<double> timeout) {
    if (timeout) refuse_nan(*timeout, "A time-out");
    // The end is fixed once, so signals cannot stretch the wait: a time-out of 5 interrupted after
    // 2 seconds goes on with 3.
    double end_time = timeout ? now() + *timeout : 0;
    for (;;) {
        timespec ts{};
        if (timeout) ts = to_timespec(*timeout);
        int r = ::ppoll(fds, n, timeout ? &ts : nullptr, nullptr);
        if (r >= 0) return r;
        if (errno != EINTR) throw_errno("poll");
        if (timeout) {
            timeout = end_time - now();
            if (*timeout < 0) {
                // The interrupted ppoll reported no results, and _select() reads revents even
                // after a return of 0.
                for (std::size_t i = 0; i < n; ++i) fds[i].revents = 0;
                return 0;
            }
        }
    }
}

}  // namespace detail

ready_lists spawn::_select(const std::vector<int>& iwtd, const std::vector<int>& owtd,
                           const std::vector<int>& ewtd, std::optional<double> timeout) {
    std::vector<pollfd> fds;
    fds.reserve(iwtd.size() + owtd.size() + ewtd.size());
    for (int fd : iwtd) fds.push_back({fd, POLLIN, 0});
    for (int fd : owtd) fds.push_back({fd, POLLOUT, 0});
    for (int fd : ewtd) fds.push_back({fd, POLLPRI, 0});
    // poll skips a negative descriptor in silence, so it has to be refused here.
    for (const pollfd& p : fds)
        if (p.fd < 0) detail::throw_errno(EBADF, "poll");
    detail::wait_ready(fds.data(), fds.size(), timeout);
    ready_lists out;
    std::size_t i = 0;
    // Like select(2): a hang-up or an error counts as readable, a closed descriptor fails.
    for (const pollfd& p : fds)
        if (p.revents & POLLNVAL) detail::throw_errno(EBADF, "poll");
    // i carries on through the three loops: with two descriptors in iwtd and one in owtd, entries
    // 0 and 1 are reads and 2 is the write. After a time-out all three lists stay empty.
    for (; i < iwtd.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) out.read.push_back(fds[i].fd);
    for (; i < iwtd.size() + owtd.size(); ++i)
        if (fds[i].revents & (POLLOUT | POLLERR)) out.write.push_back(fds[i].fd);
    for (; i < fds.size(); ++i)
        if (fds[i].revents & POLLPRI) out.except.push_back(fds[i].fd);
    return out;
}

}  // namespace didorar_udazar
