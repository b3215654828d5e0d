// Test support for code that drives a spawn: timing, waiting for a child's end, recording
// log streams, hex forms of bytes and checks run in a forked process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "didorar_udazar/didorar_udazar.hpp"
#include "support.hpp"

namespace test_support {

// Seconds since t0.
inline double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Polls the liveness test until the child's end is collected, with a deadline.
inline bool wait_dead(didorar_udazar::spawn& s, double timeout_s = 10) {
    auto t0 = std::chrono::steady_clock::now();
    while (s.isalive()) {
        if (since(t0) > timeout_s) return false;
        ::usleep(5000);
    }
    return true;
}

// A child running script under /bin/sh.
inline didorar_udazar::spawn sh(const std::string& script, std::optional<double> timeout = 10) {
    return didorar_udazar::spawn("/bin/sh", {"-c", script}, timeout);
}

// Reads the child's output until needle has been seen (with an empty needle: until the
// output ends), the output ends or the deadline passes; returns what was read.
inline std::string read_until(didorar_udazar::spawn& s, const std::string& needle,
                              double timeout_s = 10) {
    std::string got;
    auto t0 = std::chrono::steady_clock::now();
    while ((needle.empty() || got.find(needle) == std::string::npos) && since(t0) < timeout_s) {
        try {
            got += s.read_nonblocking(1000, 0.2);
        } catch (const didorar_udazar::TIMEOUT&) {
        } catch (const didorar_udazar::EOF_&) {
            break;
        }
    }
    return got;
}

// Everything the child writes until its output ends, with a deadline.
inline std::string read_to_end(didorar_udazar::spawn& s, double timeout_s = 10) {
    return read_until(s, std::string(), timeout_s);
}

// Blocks until the child's output is readable, then lets the rest of one burst arrive, so a
// single read takes it all.
inline void settle(didorar_udazar::spawn& s) {
    pollfd p{s.fileno(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "child wrote nothing";
    ::usleep(200000);
}

// "41 0a " for "A\n": what the hex-printing helpers print.
inline std::string hex_of(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

// Records every write and flush of the streams that share it, in order, by stream name.
class recording_buf : public std::streambuf {
  public:
    recording_buf(std::vector<std::string>& events, std::string name)
        : events_(events), name_(std::move(name)) {}

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        events_.push_back(name_ + " write " + std::string(s, static_cast<std::size_t>(n)));
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            events_.push_back(name_ + " write " + std::string(1, traits_type::to_char_type(c)));
        return traits_type::not_eof(c);
    }
    int sync() override {
        events_.push_back(name_ + " flush");
        return 0;
    }

  private:
    std::vector<std::string>& events_;
    std::string name_;
};

struct recording_stream : std::ostream {
    recording_buf buf;
    recording_stream(std::vector<std::string>& events, std::string name)
        : std::ostream(nullptr), buf(events, std::move(name)) {
        rdbuf(&buf);
    }
};

// What a body run in a forked process came to: its raw exit status (-1 when it did not end)
// and what went wrong, empty when all held.
struct forked_report {
    int status = -1;
    std::string text;
};

// Runs body in a forked process, which reports what went wrong over a pipe and exits 0 only
// when all held; gives up on it after timeout_s.
inline forked_report in_forked_process(const std::function<std::string()>& body,
                                       double timeout_s = 20) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    pid_t pid = ::fork();
    if (pid < 0) return {-1, "fork failed"};
    if (pid == 0) {
        ::close(p[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("unexpected ") + didorar_udazar::failure_kind(e) + ": " + e.what();
        }
        write_all(p[1], text);
        ::_exit(text.empty() ? 0 : 1);
    }
    ::close(p[1]);
    forked_report r;
    r.text = read_all(p[0], timeout_s);
    ::close(p[0]);
    r.status = wait_for(pid, timeout_s);
    if (r.status == -1) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 5);
        r.text += "\nthe forked process did not end";
    }
    return r;
}

// The forked process reported nothing wrong and exited 0.
inline void expect_clean(const forked_report& r) {
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "status " << r.status;
}

}  // namespace test_support
