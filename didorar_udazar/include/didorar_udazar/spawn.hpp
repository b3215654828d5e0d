// One child program on a pseudo-terminal of its own, and its owner's handle on it.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "didorar_udazar/failures.hpp"
#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/searchers.hpp"
#include "didorar_udazar/utilities.hpp"

namespace didorar_udazar {

// A chunk filter of the relay: takes one chunk and returns what replaces it.
using chunk_filter = std::function<std::string(const std::string&)>;

// The three ready lists of a readiness wait.
struct ready_lists {
    std::vector<int> read, write, except;
};

class spawn {
  public:
    // Starts command at once as a child on a new pseudo-terminal. With args empty the command
    // line is split and its first piece is the program; otherwise command is the program and
    // args follow. Absent command: an unstarted object.
    explicit spawn(std::optional<std::string> command, std::vector<std::string> args = {},
                   std::optional<double> timeout = 30, int maxread = 2000,
                   std::optional<std::ptrdiff_t> searchwindowsize = std::nullopt,
                   std::ostream* logfile = nullptr, std::optional<std::string> cwd = std::nullopt,
                   std::optional<environment> env = std::nullopt);
    explicit spawn(const char* command, std::vector<std::string> args = {},
                   std::optional<double> timeout = 30, int maxread = 2000,
                   std::optional<std::ptrdiff_t> searchwindowsize = std::nullopt,
                   std::ostream* logfile = nullptr, std::optional<std::string> cwd = std::nullopt,
                   std::optional<environment> env = std::nullopt)
        : spawn(command ? std::optional<std::string>(command) : std::nullopt, std::move(args),
                timeout, maxread, searchwindowsize, logfile, std::move(cwd), std::move(env)) {}
    // A descriptor number is no command: refused with ExceptionZazadiv.
    template <std::integral I>
    explicit spawn(I, std::vector<std::string> = {}) {
        throw ExceptionZazadiv(int_command_text);
    }
    static const char* const int_command_text;

    spawn(const spawn&) = delete;
    spawn& operator=(const spawn&) = delete;
    ~spawn();

    // Life cycle and status.
    bool isalive();
    std::optional<int> wait();
    void kill(int sig);
    bool terminate(bool force = false);
    void close(bool force = true);
    int fileno() const { return child_fd; }
    bool isatty() const;
    void flush() {}

    // Echo control of the child's terminal.
    bool getecho() const;
    void setecho(bool state);
    bool waitnoecho(std::optional<double> timeout = -1);

    // Non-blocking read: at most size bytes, waiting at most timeout seconds (-1: the
    // object's timeout, absent: no limit) for the first byte.
    std::string read_nonblocking(std::ptrdiff_t size = 1, std::optional<double> timeout = -1);
    bool eof() const { return flag_eof; }

    // Sending. A log whose write or flush leaves its stream failed stops the send with
    // std::ios_base::failure, before the data goes to the child.
    std::ptrdiff_t send(const std::string& s);
    std::ptrdiff_t sendline(const std::string& s = std::string());
    void write(const std::string& s);
    template <typename Sequence>
    void writelines(const Sequence& sequence) {
        for (const auto& s : sequence) write(s);
    }
    // char must be exactly one character, read as UTF-8 the way split_command_line reads it
    // (a byte that begins no valid sequence is a character of its own).
    std::ptrdiff_t sendcontrol(const std::string& char_);
    std::ptrdiff_t sendcontrol(char c) { return sendcontrol(std::string(1, c)); }
    void sendeof();
    void sendintr();
    [[noreturn]] void setlog(std::ostream* fileobject);
    [[noreturn]] void setmaxread(int maxread);

    // Pattern waits. Each returns the position of what was found in the list given, and leaves
    // the match in buffer, before, after, match and match_index. A time-out of -1 means the
    // object's timeout, absent no deadline; a search window of -1 the object's window.
    // A braced list, {"login: "} and {} included, and a vector of strings are lists.
    std::vector<pattern> compile_pattern_list(std::nullopt_t) const { return {}; }
    std::vector<pattern> compile_pattern_list(const pattern& p) const;
    std::vector<pattern> compile_pattern_list(const std::vector<pattern>& patterns) const;
    int expect(const std::vector<pattern>& pattern, std::optional<double> timeout = -1,
               std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect(const pattern& pattern, std::optional<double> timeout = -1,
               std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect(std::nullopt_t, std::optional<double> timeout = -1,
               std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect(std::initializer_list<pattern> pattern, std::optional<double> timeout = -1,
               std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect(const std::vector<std::string>& pattern, std::optional<double> timeout = -1,
               std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_list(const std::vector<pattern>& pattern_list, std::optional<double> timeout = -1,
                    std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_exact(const std::vector<pattern>& pattern_list, std::optional<double> timeout = -1,
                     std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_exact(const pattern& pattern, std::optional<double> timeout = -1,
                     std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_exact(std::initializer_list<pattern> pattern_list,
                     std::optional<double> timeout = -1,
                     std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_exact(const std::vector<std::string>& pattern_list,
                     std::optional<double> timeout = -1,
                     std::optional<std::ptrdiff_t> searchwindowsize = -1);
    int expect_loop(any_searcher searcher, std::optional<double> timeout = -1,
                    std::optional<std::ptrdiff_t> searchwindowsize = -1);

    // Line and block reading on top of the pattern waits.
    std::string read(std::ptrdiff_t size = -1);
    std::string readline(std::ptrdiff_t size = -1);
    std::vector<std::string> readlines(std::ptrdiff_t sizehint = -1);

    // Iteration over lines: for (const std::string& line : child).
    class line_iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;
        line_iterator() = default;
        explicit line_iterator(spawn* s) : s_(s) { ++*this; }
        reference operator*() const { return line_; }
        pointer operator->() const { return &line_; }
        line_iterator& operator++() {
            line_ = s_->readline();
            if (line_.empty()) s_ = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const line_iterator& a, const line_iterator& b) {
            return a.s_ == b.s_;
        }

      private:
        spawn* s_ = nullptr;
        std::string line_;
    };
    line_iterator begin() { return line_iterator(this); }
    line_iterator end() { return line_iterator(); }

    // The state text: identity, version and the current values of the fields, one a line.
    std::string str() const;

    // Window size of the child's terminal.
    std::pair<int, int> getwinsize() const;
    void setwinsize(long r, long c);

    // Hands the user's terminal to the child until it ends or escape_character is typed.
    void interact(std::optional<std::string> escape_character = std::string(1, '\x1d'),
                  chunk_filter input_filter = {}, chunk_filter output_filter = {});

    // The record, in the order the constructor sets it.
    int STDIN_FILENO_ = 0;
    int STDOUT_FILENO_ = 1;
    int STDERR_FILENO_ = 2;
    std::istream* stdin;
    std::ostream* stdout;
    std::ostream* stderr;
    std::optional<any_searcher> searcher;
    bool ignorecase = false;
    std::optional<std::string> before;
    std::optional<after_value> after;
    std::optional<match_value> match;
    std::optional<int> match_index;
    bool terminated = true;
    std::optional<int> exitstatus;
    std::optional<int> signalstatus;
    std::optional<int> status;
    bool flag_eof = false;
    std::optional<pid_t> pid;
    int child_fd = -1;
    std::optional<double> timeout;
    pattern delimiter = eof_marker;
    std::ostream* logfile;
    std::ostream* logfile_read = nullptr;
    std::ostream* logfile_send = nullptr;
    int maxread;
    std::string buffer;
    std::optional<std::ptrdiff_t> searchwindowsize;
    double delaybeforesend = 0.05;
    double delayafterclose = 0.1;
    double delayafterterminate = 0.1;
    bool softspace = false;
    std::string name;
    std::optional<std::string> encoding;
    bool closed = true;
    std::optional<std::string> cwd;
    std::optional<environment> env;

  private:
    bool _irix_hack;

  public:
    bool use_native_pty_fork;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;

  private:
    friend struct spawn_internals;

    void _spawn(const std::string& command, const std::vector<std::string>& args = {});
    // The pseudo-terminal fork built from openpty, fork and setsid: (pid, master) in the
    // parent, pid 0 in the child, whose descriptors 0 to 2 are then the terminal.
    std::pair<pid_t, int> _fork_pty();
    void _pty_make_controlling_tty(const char* child_name);
    void _interact_copy(const std::optional<std::string>& escape_character,
                        const chunk_filter& input_filter, const chunk_filter& output_filter);
    std::string _interact_read(int fd);
    // Writes what fd takes without waiting; returns how much of data is done with.
    std::size_t _interact_writen(int fd, std::string_view data);
    ready_lists _select(const std::vector<int>& iwtd, const std::vector<int>& owtd,
                        const std::vector<int>& ewtd, std::optional<double> timeout = std::nullopt);

    // A close that failed after the descriptor was closed must never close that number again.
    bool fd_released_ = false;
};

std::ostream& operator<<(std::ostream& os, const spawn& s);

}  // namespace didorar_udazar
