// The controller's own failures and the two pattern markers.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace didorar_udazar {

// Base of every failure the controller raises itself. The call stack is captured when the
// failure is made, so that a handler can list it with get_trace().
// One entry of a call-stack listing.
struct trace_entry {
    std::string file;
    int line = 0;
    std::string function;
    std::string source_line;  // empty when the source cannot be read
};

class ExceptionZazadiv : public std::runtime_error {
  public:
    explicit ExceptionZazadiv(std::string value);

    // The message; also what() and str().
    std::string value;

    std::string str() const { return value; }

    // The call-stack listing of the failure being handled at the time of the call (which need
    // not be this object), from the handler's level down to where it was raised; empty text
    // when no controller failure is being handled.
    std::string get_trace() const;

    // Raw return addresses captured at construction, innermost first.
    const std::vector<std::uintptr_t>& raw_trace() const { return trace_; }

  protected:
    // Derived failures add their own constructor frame, which the capture skips.
    ExceptionZazadiv(std::string value, int extra_frames);

  private:
    // True when the entry's file name does not hold the filtered file name.
    static bool _filter_not_zazadiv(const trace_entry& trace_list_item);

    std::vector<std::uintptr_t> trace_;
};

// The end of the child's output.
class EOF_ : public ExceptionZazadiv {
  public:
    explicit EOF_(std::string value);
};

// A wait that ran out of time.
class TIMEOUT : public ExceptionZazadiv {
  public:
    explicit TIMEOUT(std::string value);
};

std::ostream& operator<<(std::ostream& os, const ExceptionZazadiv& e);

// The markers that stand for the end of output and for a time-out in pattern lists and in
// the fields delimiter, after and match. A marker never equals a string or a failure.
struct eof_marker_t {
    friend constexpr bool operator==(eof_marker_t, eof_marker_t) { return true; }
};
struct timeout_marker_t {
    friend constexpr bool operator==(timeout_marker_t, timeout_marker_t) { return true; }
};
inline constexpr eof_marker_t eof_marker{};
inline constexpr timeout_marker_t timeout_marker{};

std::ostream& operator<<(std::ostream& os, eof_marker_t);
std::ostream& operator<<(std::ostream& os, timeout_marker_t);

// The demangled type name of a failure, for reports.
std::string failure_kind(const std::exception& e);

}  // namespace didorar_udazar
