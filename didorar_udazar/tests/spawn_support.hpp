// Test support for code that drives a spawn: timing, waiting for a child's end, recording
// log streams and hex forms of bytes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"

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

}  // namespace test_support
