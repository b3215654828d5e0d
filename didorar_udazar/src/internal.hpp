// Small platform helpers shared by the controller's source files.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace didorar_udazar::detail {

// Seconds on a clock that never steps backwards; deadlines are kept on it.
double now();

// Waits until pid has ended, at most bound seconds (absent: no bound), without collecting its
// end, so that the next waitpid still sees the status.
void await_end(pid_t pid, std::optional<double> bound);

// Throws std::invalid_argument when seconds is NaN; what names it in the text ("A time-out").
void refuse_nan(double seconds, const char* what);

// Sleeps for seconds (nothing for 0 or less; more than time_t holds: the longest sleep),
// resuming after signals for the time left. NaN: std::invalid_argument.
void pause_for(double seconds);

// poll(2) on fds for at most timeout seconds (absent: no limit; 0 or less: a poll; more than
// time_t holds: the longest wait; NaN: std::invalid_argument). After a signal interrupts the
// wait it waits again for the time left, and returns 0 once that is below zero. Returns the number
// of ready entries; any other failure throws system_error.
int wait_ready(pollfd* fds, std::size_t n, std::optional<double> timeout);

// Throws std::system_error for errno and the failing call.
[[noreturn]] void throw_errno(const char* call);
[[noreturn]] void throw_errno(int err, const char* call);

}  // namespace didorar_udazar::detail
