// The interactive relay and its readiness wait. The relay works on the process's own
// descriptors 0 and 1, so each relay runs in a forked process whose 0 and 1 are the terminal
// side of a pseudo-terminal pair that the test owns; the test plays the user's terminal from
// the other side and gets a report from the process through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"
#include "support.hpp"

namespace didorar_udazar {
// Lets the ReadinessWait tests call the controller's wait on its own, without running a relay. The
// descriptor lists and the limit are passed on unchanged; an absent limit means a wait without
// end, while 0 means a single look.
struct spawn_internals {
    static ready_lists select(spawn& s, const std::vector<int>& iwtd, const std::vector<int>& owtd,
                              const std::vector<int>& ewtd, std::optional<double> timeout) {
        return s._select(iwtd, owtd, ewtd, timeout);
    }
};
}  // namespace didorar_udazar

namespace dz = didorar_udazar;
namespace ts = test_support;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::hex_of;
using test_support::read_until;
using test_support::since;

// Key/value pairs that survive any bytes in the values.
struct report {
    std::map<std::string, std::string> v;
    void put(const std::string& k, const std::string& value) { v[k] = value; }
    // Needed beside the std::string overload: a string literal converts to bool by a built-in
    // conversion, which wins over building a std::string, so without this one "abc" would be
    // stored as "1".
    void put(const std::string& k, const char* value) { v[k] = value; }
    void put(const std::string& k, bool b) { v[k] = b ? "1" : "0"; }
    void put(const std::string& k, double d) { v[k] = std::to_string(d); }
    // Keeps "no value" apart from a real 0: an empty optional is stored as "absent", a status of 0
    // as "0".
    void put(const std::string& k, const std::optional<int>& o) {
        v[k] = o ? std::to_string(*o) : "absent";
    }
    // An unknown key gives "<missing>" instead of throwing. Tests rely on this to show that
    // something did not happen, such as no "failure" entry after a clean run.
    std::string at(const std::string& k) const {
        auto it = v.find(k);
        return it == v.end() ? "<missing>" : it->second;
    }
    // Writes one line per key. Values go out as hex text, so a line feed or '=' inside a value
    // cannot be taken for a separator; keys are written as they are and must hold neither.
    std::string encode() const {
        std::string out;
        for (const auto& [k, value] : v) out += k + "=" + hex_of(value) + "\n";
        return out;
    }
    // Reverses encode. The first '=' ends the key, and a line without one is skipped, so empty or
    // cut-off text gives a report with fewer entries, not an error.
    static report decode(const std::string& text) {
        report r;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value;
            // Each byte takes two hex digits and one separator, hence the step of 3. For "k=61 62
            // " the loop reads "61" and "62", then stops because two more digits no longer fit; an
            // empty value makes no pass.
            for (std::size_t i = eq + 1; i + 2 <= line.size(); i += 3)
                value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            r.v[line.substr(0, eq)] = value;
        }
        return r;
    }
};

// Copies the status fields before calling isalive, because isalive may itself collect an ended
// child and fill them in. The report thus shows what the relay left behind.
void put_status(report& r, dz::spawn& s) {
    r.put("terminated", s.terminated);
    r.put("exitstatus", s.exitstatus);
    r.put("signalstatus", s.signalstatus);
    r.put("status", s.status);
    r.put("alive", s.isalive());
    r.put("buffer", s.buffer);
}

// After a relay left by the escape: what the io_hex child received until then.
void put_forwarded(report& r, dz::spawn& s) {
    s.delaybeforesend = 0;
    // Z is byte 0x5a, so the helper's "5a " marks the end of what it received earlier. This needs
    // a child that still runs and test input without a Z. Reports the relay has already shown on
    // the terminal are not found here, so tests send the last bytes and the escape in one write.
    s.send("Z");
    std::string got = read_until(s, "5a ");
    auto end = got.find("5a ");
    // Without the marker the stored text starts with "<no marker>", so the comparison in the test
    // fails and still shows what was read.
    r.put("forwarded", end == std::string::npos ? "<no marker> " + got : got.substr(0, end));
}

// A process that runs body with its descriptors 0 and 1 on the terminal side of term (or 0 on
// input_fd), as the session leader with term as its controlling terminal.
class relay_process {
  public:
    // Forks, gives the child its terminal, runs body there and sends the report back through a
    // pipe. The constructor returns at once in the parent, so the test can play the user while
    // body runs. input_fd replaces only descriptor 0; the controlling terminal and descriptor 1
    // stay on term.
    relay_process(ts::pty_pair& term, const std::function<void(report&)>& body, int input_fd = -1) {
        int p[2];
        // Close-on-exec keeps the write end out of programs that body starts. One that outlived
        // the process would otherwise hold the pipe open and delay its end of file.
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        // Text still in the stdio buffers would be copied by the fork and could be printed twice.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        // The order matters here: only a session leader without a controlling terminal can take
        // one, so setsid comes before TIOCSCTTY. A freshly forked process leads no group, which is
        // what setsid requires. Descriptor 2 stays the test runner's.
        if (pid_ == 0) {
            ::close(p[0]);
            ::close(term.master);
            ::setsid();
            ::ioctl(term.slave, TIOCSCTTY, 0);
            ::dup2(input_fd >= 0 ? input_fd : term.slave, 0);
            ::dup2(term.slave, 1);
            // Dispositions are inherited through fork, and ignored signals even through exec. The
            // defaults are put back so that a signal sent by a test can end this process.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
            report r;
            // An exception from body becomes the "failure" entry, as kind, colon and message. The
            // process still exits with 0, so an exit status of 0 only says that the report was
            // sent; tests must look at "failure" or at the values too. Entries made before the
            // exception are kept.
            try {
                body(r);
            } catch (const std::exception& e) {
                r.put("failure", dz::failure_kind(e) + ": " + e.what());
            } catch (...) {
                r.put("failure", std::string("unknown"));
            }
            std::string text = r.encode();
            const char* d = text.data();
            std::size_t n = text.size();
            // write may take only part of the text, so the rest is offered again. The parent reads
            // after this process has ended, so a report has to fit into the pipe's buffer; a
            // larger one would block here until finish gives up.
            while (n > 0) {
                ssize_t w = ::write(p[1], d, n);
                if (w <= 0) break;
                d += w;
                n -= static_cast<std::size_t>(w);
            }
            ::_exit(0);
        }
        ::close(p[1]);
        report_fd_ = p[0];
    }
    // The object owns a process and a descriptor; a copy would kill and close them a second time.
    relay_process(const relay_process&) = delete;
    relay_process& operator=(const relay_process&) = delete;
    // Covers a test that leaves early through a failed ASSERT and a finish that timed out. A
    // process already collected must not be signalled, as its number may belong to another one by
    // then.
    ~relay_process() {
        if (pid_ > 0 && status_ == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_fd_ >= 0) ::close(report_fd_);
    }
    pid_t pid() const { return pid_; }
    // Still running, without collecting an end.
    bool running() const {
        // Must start zeroed: with WNOHANG, waitid also returns 0 when nothing has ended, and only
        // si_pid staying 0 tells the two apart. WNOWAIT leaves an ended process to be collected by
        // finish.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Waits for the end; returns the raw wait status, or -1 when it did not end in time.
    int finish(double timeout_s = 20) {
        status_ = ts::wait_for(pid_, timeout_s);
        // The report is read only after a collected end. After a time-out rep stays empty, and at
        // answers "<missing>" for every key.
        if (status_ != -1) rep = report::decode(ts::read_all(report_fd_, 2));
        return status_;
    }
    report rep;

  private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
    // Stays -1 until finish has collected the process; the destructor takes that value as the sign
    // that it still has to kill and wait.
    int status_ = -1;
};

// The test for -1 comes first because -1 means "did not end in time" and is no wait status that
// the macros could take apart.
bool exited_0(int st) {
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Waits until the relay has switched the terminal to raw mode.
bool wait_raw(ts::pty_pair& term, double timeout_s = 10) {
    // Looks at the terminal's mode every 2 ms until canonical input is off. Tests wait for this
    // before typing, because earlier keys would still meet line editing, echo and signal keys.
    auto t0 = clock_type::now();
    while (since(t0) < timeout_s) {
        if (!(term.mode().c_lflag & ICANON)) return true;
        ::usleep(2000);
    }
    return false;
}

// A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded. A
// short write counts as a failure, since tests depend on the bytes arriving together.
void type(ts::pty_pair& term, const std::string& bytes) {
    ASSERT_EQ(::write(term.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Compares field by field because the bytes of a whole termios may include padding. The line
// discipline field c_line is not compared.
bool same_all(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A child that reports each byte it receives; q ends it with status 0.
dz::spawn hex_child() {
    // Callers first read up to READY, so that the helper is running before any key is relayed and
    // its greeting does not mix with the relayed output.
    return dz::spawn(HELPERS_DIR "/io_hex", {"q"}, 10);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The relay

TEST(Interact, PendingBufferIsWrittenBeforeRelayedOutputAndEmptied) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        auto s = hex_child();
        read_until(s, "READY\r\n");
        // Output that the relay will find waiting on the child's terminal.
        s.delaybeforesend = 0;
        // The helper answers x with "78 ". The sleep gives that answer time to reach the child's
        // terminal, where it stays unread until interact starts.
        s.send("x");
        ::usleep(300000);
        // Replaces whatever read_until left over. The relay must write this text first and only
        // then the waiting "78 ".
        s.buffer = "PENDING<";
        s.interact();
        put_status(r, s);
    });
    ASSERT_TRUE(wait_raw(term));
    std::string got = ts::read_until(term.master, "78 ");
    type(term, "q");
    // q (0x71) ends the helper and with it the relay; no escape is typed in this test.
    got += ts::read_until(term.master, "71 ");
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_EQ(proc.rep.at("failure"), "<missing>");
    auto pending = got.find("PENDING<");
    ASSERT_NE(pending, std::string::npos) << got;
    EXPECT_LT(pending, got.find("78 ")) << got;
    EXPECT_EQ(proc.rep.at("buffer"), "");
    // Ended by the child's own end, which the relay recorded.
    EXPECT_EQ(proc.rep.at("alive"), "0");
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
    EXPECT_EQ(proc.rep.at("signalstatus"), "absent");
}

TEST(Interact, EscapeSequenceEndsTheRelayWhileTheChildRuns) {
    struct row {
        const char* name;
        std::optional<std::string> escape;
        // An empty filter passes chunks through. The input filter runs before the search for the
        // escape: in the last row it turns "mn" into "mn\035", which ends the relay after "mn" was
        // forwarded.
        dz::chunk_filter input_filter;
        // Written with octal escapes on purpose: \035 stops after three digits, while \x1d
        // followed by b would be read as one longer hex number.
        std::string typed;
        // The plain bytes the child must have received. The relay cuts a chunk at its last escape:
        // "a\035b\035c" forwards "a\035b" and drops the second escape and c. An empty escape is
        // found at the very end, so "hello" goes through whole and the relay still ends.
        std::string forwarded;
    } rows[] = {
        // \035 is the default escape byte 0x1D.
        {"bytes after the escape are dropped", "\035", {}, "a\035b", "a"},
        {"only the last escape counts", "\035", {}, "a\035b\035c", "a\035b"},
        {"escape alone", "\035", {}, "\035", ""},
        {"escape of two bytes", "~.", {}, "ab~.cd", "ab"},
        {"empty escape matches at the end of the first chunk", "", {}, "hello", "hello"},
        {"input filter that adds the escape", "\035",
         [](const std::string& c) { return c + "\035"; }, "mn", "mn"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ts::pty_pair term;
        relay_process proc(term, [&](report& rep) {
            auto s = hex_child();
            read_until(s, "READY\r\n");
            s.interact(r.escape, r.input_filter, {});
            put_status(rep, s);
            put_forwarded(rep, s);
        });
        ASSERT_TRUE(wait_raw(term));
        // Sent in one write so that the relay reads it as one chunk; the row with two escapes
        // would give another result if the bytes came separately.
        type(term, r.typed);
        ASSERT_TRUE(exited_0(proc.finish()));
        EXPECT_EQ(proc.rep.at("failure"), "<missing>");
        EXPECT_EQ(proc.rep.at("forwarded"), hex_of(r.forwarded));
        // Leaving by the escape must not end or collect the child, so it is alive and the three
        // status fields are still absent.
        EXPECT_EQ(proc.rep.at("alive"), "1");
        EXPECT_EQ(proc.rep.at("terminated"), "0");
        EXPECT_EQ(proc.rep.at("exitstatus"), "absent");
        EXPECT_EQ(proc.rep.at("signalstatus"), "absent");
        EXPECT_EQ(proc.rep.at("status"), "absent");
    }
}

TEST(Interact, InputFilterThatRemovesTheEscapeKeepsTheRelayGoing) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        auto s = hex_child();
        read_until(s, "READY\r\n");
        // Takes out each 0x1d before the relay looks for it, so "x\x1dy" reaches the child as
        // "xy", reported as "78 79 ".
        auto drop_escape = [](const std::string& c) {
            std::string out = c;
            out.erase(std::remove(out.begin(), out.end(), '\x1d'), out.end());
            return out;
        };
        s.interact(std::string(1, '\x1d'), drop_escape, {});
        put_status(r, s);
    });
    ASSERT_TRUE(wait_raw(term));
    type(term, "x\x1dy");
    std::string got = ts::read_until(term.master, "78 79 ");
    EXPECT_NE(got.find("78 79 "), std::string::npos) << got;
    // Checked before q is typed: from then on the child's own end stops the relay, and an end
    // caused by the escape could no longer be told apart.
    EXPECT_TRUE(proc.running());
    type(term, "q");
    got += ts::read_until(term.master, "71 ");
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_EQ(got.find("1d"), std::string::npos) << got;
    EXPECT_NE(got.find("71 "), std::string::npos) << got;
    EXPECT_EQ(proc.rep.at("alive"), "0");
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
}

TEST(Interact, OutputFilterFeedsTheLogAndUserInputIsNeverLogged) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        auto s = dz::spawn("/bin/sh", {"-c", "read x; echo out:$x"}, 10);
        // With echo on, the child's terminal would send the typed line back as output, and it
        // would be relayed and logged like the shell's own text.
        s.setecho(false);
        std::ostringstream log, log_read, log_send;
        s.logfile = &log;
        s.logfile_read = &log_read;
        s.logfile_send = &log_send;
        // Applied to the child's output: the typed "secret\r" makes the shell print "out:secret",
        // which reaches the user and the log as "OUT:SECRET\r\n". The cast to unsigned char is
        // required because toupper is undefined for negative values.
        auto upper = [](const std::string& c) {
            std::string out = c;
            for (char& ch : out)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return out;
        };
        s.interact(std::string(1, '\x1d'), {}, upper);
        put_status(r, s);
        r.put("log", log.str());
        r.put("log_read", log_read.str());
        r.put("log_send", log_send.str());
    });
    ASSERT_TRUE(wait_raw(term));
    type(term, "secret\r");
    std::string got = ts::read_until(term.master, "OUT:SECRET\r\n");
    ASSERT_TRUE(exited_0(proc.finish()));
    // Gathers what was still on its way, since the log is compared with the complete text below.
    got += ts::read_all(term.master, 0.3);
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
    EXPECT_NE(got.find("OUT:SECRET\r\n"), std::string::npos) << got;
    // Exactly what reached the user's terminal, and none of what the user typed.
    EXPECT_EQ(proc.rep.at("log"), got);
    // The filter turns the shell's answer into capitals, so lower-case "secret" could only come
    // from logged input.
    EXPECT_EQ(proc.rep.at("log").find("secret"), std::string::npos);
    EXPECT_EQ(proc.rep.at("log_read"), "");
    EXPECT_EQ(proc.rep.at("log_send"), "");
}

TEST(Interact, RawModeWhileRunningAndTheExactModeRestored) {
    ts::pty_pair term;
    // A mode that no default resembles, so that a restore to defaults shows.
    termios start = term.mode();
    start.c_iflag |= IXANY;
    start.c_lflag |= TOSTOP;
    start.c_cc[VMIN] = 3;
    start.c_cc[VTIME] = 7;
    start.c_cc[VKILL] = 0x0b;
    ASSERT_EQ(tcsetattr(term.slave, TCSANOW, &start), 0);
    // Read back from the terminal instead of using start, so the later comparisons rest on what
    // the driver really stored.
    const termios before = term.mode();

    relay_process proc(term, [](report& r) {
        auto s = hex_child();
        read_until(s, "READY\r\n");
        s.interact();
        put_status(r, s);
    });
    ASSERT_TRUE(wait_raw(term));
    termios during = term.mode();
    termios expected = before;
    // Built from the earlier mode by changing only what raw mode changes, so IXANY, TOSTOP and the
    // odd VKILL must survive. VMIN goes from 3 to 1 and VTIME from 7 to 0.
    expected.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    expected.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // CSIZE is a field of several bits; it has to be cleared before CS8 is set, or old size bits
    // could remain.
    expected.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    expected.c_cflag |= CS8;
    expected.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    expected.c_cc[VMIN] = 1;
    expected.c_cc[VTIME] = 0;
    EXPECT_TRUE(same_all(during, expected));
    // Repeats parts of the comparison above so that a failure shows which flag word differs and
    // its values.
    EXPECT_EQ(during.c_iflag, expected.c_iflag);
    EXPECT_EQ(during.c_oflag, expected.c_oflag);
    EXPECT_EQ(during.c_cflag, expected.c_cflag);
    EXPECT_EQ(during.c_lflag, expected.c_lflag);

    // Interrupt, suspend and quit keys reach the child as bytes; nothing is echoed here.
    type(term, "ab\x03\x1a\x1c");
    std::string got = ts::read_until(term.master, "61 62 03 1a 1c ");
    EXPECT_NE(got.find("61 62 03 1a 1c "), std::string::npos) << got;
    // The helper answers in hex, "61 62", so the letters "ab" could only come from an echo by the
    // user's terminal.
    EXPECT_EQ(got.find("ab"), std::string::npos) << got;
    EXPECT_TRUE(proc.running());
    type(term, "\x1d");
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_EQ(proc.rep.at("alive"), "1");
    EXPECT_TRUE(same_all(term.mode(), before));
}

TEST(Interact, FailuresInsideTheRelayReachTheCallerWithTheModeRestored) {
    // Serves as input or output filter and throws on its first chunk, whatever that chunk holds.
    auto boom = [](const std::string&) -> std::string { throw std::runtime_error("filter"); };
    struct row {
        const char* name;
        std::optional<std::string> escape;
        dz::chunk_filter input_filter, output_filter;
        // Only the start of the "failure" text is compared, so the wording after
        // "std::invalid_argument: " may vary.
        const char* kind;
    } rows[] = {
        {"absent escape", std::nullopt, {}, {}, "std::invalid_argument: "},
        {"input filter", "\x1d", boom, {}, "std::runtime_error: filter"},
        {"output filter", "\x1d", {}, boom, "std::runtime_error: filter"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ts::pty_pair term;
        const termios before = term.mode();
        relay_process proc(term, [&](report& rep) {
            auto s = hex_child();
            read_until(s, "READY\r\n");
            s.interact(r.escape, r.input_filter, r.output_filter);
            // Reached only if interact returns normally; the test expects this key to be missing.
            rep.put("returned", true);
        });
        // Holds for the row without an escape too: the failure must come after the switch to raw
        // mode, so that restoring the mode is really put to the test.
        ASSERT_TRUE(wait_raw(term));
        // The child's report of this byte is its output.
        type(term, "x");
        ASSERT_TRUE(exited_0(proc.finish()));
        EXPECT_EQ(proc.rep.at("failure").rfind(r.kind, 0), 0u) << proc.rep.at("failure");
        EXPECT_EQ(proc.rep.at("returned"), "<missing>");
        EXPECT_TRUE(same_all(term.mode(), before));
    }
}

TEST(Interact, InputFromAPipeIsForwardedAndNoModeIsTouched) {
    ts::pty_pair term;
    const termios before = term.mode();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    relay_process proc(
        term,
        [](report& r) {
            auto s = hex_child();
            read_until(s, "READY\r\n");
            s.interact();
            put_status(r, s);
            put_forwarded(r, s);
        },
        p[0]);
    ::close(p[0]);
    ASSERT_EQ(::write(p[1], "xyz", 3), 3);
    // The answers to xyz must be on the terminal before the escape is sent; otherwise they would
    // turn up in "forwarded", which expects only k.
    std::string got = ts::read_until(term.master, "78 79 7a ");
    EXPECT_NE(got.find("78 79 7a "), std::string::npos) << got;
    // Standard output is the terminal, but only standard input would be switched.
    EXPECT_TRUE(same_all(term.mode(), before));
    // One chunk again: k goes to the child, the escape ends the relay and l is dropped.
    ASSERT_EQ(::write(p[1], "k\x1dl", 3), 3);
    ASSERT_TRUE(exited_0(proc.finish()));
    ::close(p[1]);
    EXPECT_EQ(proc.rep.at("failure"), "<missing>");
    EXPECT_EQ(proc.rep.at("forwarded"), hex_of("k"));
    EXPECT_EQ(proc.rep.at("alive"), "1");
    EXPECT_TRUE(same_all(term.mode(), before));
}

TEST(Interact, InputTheChildDoesNotReadYetIsKeptWhileItsOutputIsShown) {
    char dir[] = "/tmp/interact-kept-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // Deletes the directory on every way out of the test, including a failed ASSERT. The
    // error_code form keeps remove_all from reporting its failures by exceptions in a destructor.
    struct remover {
        const char* path;
        ~remover() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    const std::string file = std::string(dir) + "/received";
    // The child writes far more than its terminal holds before it reads anything, then
    // keeps every byte it reads.
    const std::string script =
        "stty raw -echo; echo READY; head -c 1000000 /dev/zero | tr '\\0' o;"
        " head -c 300000 >" +
        file + "; echo DONE";
    ts::pty_pair term;
    relay_process proc(term, [&](report& r) {
        dz::spawn s("/bin/sh", {"-c", script}, 10);
        read_until(s, "READY");
        // Compared with the flags after the relay: whatever interact sets on the child's
        // descriptor while it runs has to be put back.
        int flags = ::fcntl(s.child_fd, F_GETFL);
        s.interact();
        r.put("flags_kept", ::fcntl(s.child_fd, F_GETFL) == flags);
        put_status(r, s);
    });
    ASSERT_TRUE(wait_raw(term));

    // Fills the input with a pattern that shows lost or swapped parts. The factor 7 runs through
    // all 26 letters, and i / 26 shifts each run by one: position 0 gives 'a', 1 gives 'h', 26
    // gives 'b'.
    std::string typed(300000, '\0');
    for (std::size_t i = 0; i < typed.size(); ++i)
        typed[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    // The test writes and reads in one thread. A blocking write would stop once the terminal is
    // full; then nobody would empty the screen side, and the relay could get stuck as well.
    ASSERT_EQ(::fcntl(term.master, F_SETFL, ::fcntl(term.master, F_GETFL) | O_NONBLOCK), 0);
    std::string screen;
    std::size_t sent = 0;
    auto t0 = clock_type::now();
    while (screen.find("DONE") == std::string::npos && since(t0) < 30) {
        // A write that takes nothing, because the terminal is full, is simply tried again on the
        // next pass; the short read in between keeps the output moving.
        if (sent < typed.size()) {
            ssize_t n = ::write(term.master, typed.data() + sent, typed.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        screen += ts::read_until(term.master, "DONE", 0.01);
    }
    EXPECT_EQ(sent, typed.size()) << "the relay stopped reading its input";
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_EQ(proc.rep.at("failure"), "<missing>");
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
    EXPECT_EQ(proc.rep.at("flags_kept"), "1");
    // READY and DONE are in capitals, so each small o comes from the million the script writes.
    EXPECT_EQ(std::count(screen.begin(), screen.end(), 'o'), 1000000);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received.size(), typed.size());
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing both 300000-byte strings.
    EXPECT_TRUE(received == typed) << "kept input arrived changed or out of order";
}

TEST(Interact, IdleRelayDoesNotSpin) {
    // Standard input at end of file, and a master whose other side is closed while the child
    // still runs: either would be ready at once on every pass.
    struct row {
        const char* name;
        const char* script;
        // When true, descriptor 0 is a pipe whose write end stays open until the relay has ended,
        // so the input is neither readable nor at its end. When false it is /dev/null, at end of
        // file from the start.
        bool input_pipe;
        // Output that must still arrive after the input has ended; null when the child writes
        // nothing.
        const char* late;
    } rows[] = {
        {"input at end of file", "sleep 2; echo late-line", false, "late-line"},
        {"child closed its terminal", "exec </dev/null >/dev/null 2>&1; sleep 2", true, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ts::pty_pair term;
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        int input = r.input_pipe ? p[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        relay_process proc(
            term,
            [&](report& rep) {
                auto s = dz::spawn("/bin/sh", {"-c", r.script}, 10);
                // RUSAGE_SELF counts only this process, so time used by the shell is not charged
                // to the relay.
                rusage u0{}, u1{};
                getrusage(RUSAGE_SELF, &u0);
                auto t0 = clock_type::now();
                s.interact();
                double wall = since(t0);
                getrusage(RUSAGE_SELF, &u1);
                auto secs = [](const timeval& tv) {
                    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
                };
                double cpu =
                    secs(u1.ru_utime) - secs(u0.ru_utime) + secs(u1.ru_stime) - secs(u0.ru_stime);
                rep.put("wall", wall);
                rep.put("cpu", cpu);
                put_status(rep, s);
            },
            input);
        // In the pipe row input is p[0] itself, which the next line closes; the test avoids
        // closing it twice.
        if (input != p[0]) ::close(input);
        ::close(p[0]);
        std::string got;
        if (r.late) got = ts::read_until(term.master, r.late, 10);
        ASSERT_TRUE(exited_0(proc.finish()));
        ::close(p[1]);
        EXPECT_EQ(proc.rep.at("failure"), "<missing>");
        if (r.late) {
            EXPECT_NE(got.find(r.late), std::string::npos) << got;
        }
        EXPECT_EQ(proc.rep.at("exitstatus"), "0");
        double wall = std::stod(proc.rep.at("wall"));
        double cpu = std::stod(proc.rep.at("cpu"));
        // The scripts sleep for 2 s, so a shorter time would mean the relay left early. The CPU
        // limit is 5 percent of the time passed, about 0.1 s here; a loop without waiting would
        // use far more.
        EXPECT_GE(wall, 1.5);
        EXPECT_LT(cpu, 0.05 * wall) << "cpu " << cpu << " s of " << wall << " s";
    }
}

TEST(Interact, LastLineOfALargeOutputArrives) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        dz::spawn s(HELPERS_DIR "/io_lines", {"100000"}, 10);
        s.interact();
        put_status(r, s);
    });
    // Read while the relay runs, and what is left once it has ended.
    std::string got;
    auto t0 = clock_type::now();
    while (got.find("line 100000\r\n") == std::string::npos && since(t0) < 60) {
        // Asked before the read, so one more read follows after the process was seen to have
        // ended. The other way round, output written between the read and the question would be
        // lost.
        bool ended = !proc.running();
        got += ts::read_until(term.master, "line 100000\r\n", 0.5);
        if (ended) break;
    }
    ASSERT_TRUE(exited_0(proc.finish()));
    // Wants the last two lines next to each other, so a gap just before the end shows too. On
    // failure only the last 200 bytes are printed.
    EXPECT_NE(got.find("line 99999\r\nline 100000\r\n"), std::string::npos)
        << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
}

TEST(Interact, OutputWrittenJustBeforeTheChildsEndIsRelayed) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        auto s = dz::spawn("/bin/sh", {"-c", "echo final-words"}, 10);
        // Ended but not yet collected: the relay's first liveness test finds the end.
        ::usleep(500000);
        s.interact();
        put_status(r, s);
    });
    std::string got = ts::read_until(term.master, "final-words", 5);
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_NE(got.find("final-words"), std::string::npos) << got;
    EXPECT_EQ(proc.rep.at("exitstatus"), "0");
}

TEST(Interact, HandledSignalDoesNotEndTheRelay) {
    ts::pty_pair term;
    relay_process proc(term, [](report& r) {
        struct sigaction act {};
        // Does nothing; the signal's only effect is to interrupt the wait. Without a handler
        // SIGUSR1 would end the process.
        act.sa_handler = [](int) {};
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;  // no restart: the wait sees EINTR
        sigaction(SIGUSR1, &act, nullptr);
        auto s = hex_child();
        read_until(s, "READY\r\n");
        s.interact();
        put_status(r, s);
    });
    // Raw mode also proves that the handler is installed, since body sets it before calling
    // interact.
    ASSERT_TRUE(wait_raw(term));
    // The pauses keep the signals apart, because a second SIGUSR1 that comes while one is pending
    // is merged with it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::kill(proc.pid(), SIGUSR1), 0);
        ::usleep(50000);
    }
    type(term, "ok");
    std::string got = ts::read_until(term.master, "6f 6b ");
    EXPECT_NE(got.find("6f 6b "), std::string::npos) << got;
    type(term, "\x1d");
    ASSERT_TRUE(exited_0(proc.finish()));
    EXPECT_EQ(proc.rep.at("failure"), "<missing>");
    EXPECT_EQ(proc.rep.at("alive"), "1");
}

namespace {

volatile sig_atomic_t caught[NSIG];
void count_signal(int sig) {
    caught[sig] = caught[sig] + 1;
}

enum class disposition { default_, ignored, handled };

const char* name_of(disposition d) {
    return d == disposition::default_  ? "default"
           : d == disposition::ignored ? "ignored"
                                       : "handled";
}

const char* name_of(const struct sigaction& a) {
    if (a.sa_handler == SIG_DFL) return "default";
    if (a.sa_handler == SIG_IGN) return "ignored";
    if (a.sa_handler == count_signal) return "handled";
    return "the relay's";
}

}  // namespace

TEST(Interact, CallersSignalDispositionsStayAndTheRelaysAreUndone) {
    // The relay puts its own handler only where the disposition is the default; ignored
    // signals and the caller's handlers stay in charge while it runs, and on return every
    // disposition is what the caller left.
    struct row {
        const char* name;
        std::vector<std::pair<int, disposition>> set;
    } rows[] = {
        {"SIGTERM handled, SIGHUP ignored",
         {{SIGINT, disposition::default_},
          {SIGTERM, disposition::handled},
          {SIGHUP, disposition::ignored},
          {SIGQUIT, disposition::default_}}},
        {"SIGTERM ignored, SIGHUP handled",
         {{SIGINT, disposition::handled},
          {SIGTERM, disposition::ignored},
          {SIGHUP, disposition::handled},
          {SIGQUIT, disposition::default_}}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        ts::pty_pair term;
        relay_process proc(term, [&](report& r) {
            for (auto [sig, d] : c.set) {
                struct sigaction act {};
                act.sa_handler = d == disposition::default_  ? SIG_DFL
                                 : d == disposition::ignored ? SIG_IGN
                                                             : count_signal;
                sigemptyset(&act.sa_mask);
                sigaction(sig, &act, nullptr);
            }
            // Each signal that is not at its default is raised in the process itself: the
            // caller's handler counts it, an ignored one leaves no trace.
            auto look = [&](const std::string& when) {
                for (auto [sig, d] : c.set) {
                    struct sigaction now {};
                    sigaction(sig, nullptr, &now);
                    r.put(when + " " + sigabbrev_np(sig), name_of(now));
                    if (d != disposition::default_) ::raise(sig);
                }
            };
            auto s = hex_child();
            read_until(s, "READY\r\n");
            bool looked = false;
            s.interact("\x1d",
                       [&](const std::string& chunk) {
                           if (!looked) look("during");
                           looked = true;
                           return chunk;
                       },
                       {});
            look("after");
            for (auto [sig, d] : c.set)
                r.put(std::string("caught ") + sigabbrev_np(sig), std::to_string(caught[sig]));
        });
        ASSERT_TRUE(wait_raw(term));
        type(term, "a");
        std::string got = ts::read_until(term.master, "61 ");
        EXPECT_NE(got.find("61 "), std::string::npos) << got;
        type(term, "\x1d");
        int st = proc.finish();
        ASSERT_TRUE(exited_0(st)) << "status " << st;
        EXPECT_EQ(proc.rep.at("failure"), "<missing>");
        for (auto [sig, d] : c.set) {
            SCOPED_TRACE(sigabbrev_np(sig));
            EXPECT_EQ(proc.rep.at(std::string("during ") + sigabbrev_np(sig)),
                      d == disposition::default_ ? "the relay's" : name_of(d));
            EXPECT_EQ(proc.rep.at(std::string("after ") + sigabbrev_np(sig)), name_of(d));
            EXPECT_EQ(proc.rep.at(std::string("caught ") + sigabbrev_np(sig)),
                      d == disposition::handled ? "2" : "0");
        }
    }
}

TEST(Interact, CollectedOrUnstartedChildOnlyWritesTheBuffer) {
    struct row {
        const char* name;
        std::optional<std::string> command;
    } rows[] = {
        // Collected with its output still unread in the terminal.
        {"collected child", "/bin/sh -c 'echo still-in-the-terminal'"},
        {"object made without a command", std::nullopt},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        ts::pty_pair term;
        const termios before = term.mode();
        relay_process proc(term, [&](report& r) {
            dz::spawn s(c.command);
            // Calling isalive until it turns false collects the shell without reading its output.
            // The clock is started again below so that this wait does not count towards "took".
            auto t0 = clock_type::now();
            while (s.isalive() && since(t0) < 10) ::usleep(5000);
            std::ostringstream out;
            // Sends the left-over buffer to a string, so the user's terminal must stay empty;
            // relayed output from the collected child would show up in one of the two.
            s.stdout = &out;
            s.buffer = "left-over";
            t0 = clock_type::now();
            s.interact();
            r.put("took", since(t0));
            r.put("out", out.str());
            put_status(r, s);
        });
        ASSERT_TRUE(exited_0(proc.finish()));
        EXPECT_EQ(proc.rep.at("failure"), "<missing>");
        EXPECT_EQ(proc.rep.at("out"), "left-over");
        EXPECT_EQ(proc.rep.at("buffer"), "");
        EXPECT_EQ(proc.rep.at("exitstatus"), c.command ? "0" : "absent");
        EXPECT_LT(std::stod(proc.rep.at("took")), 2.0);
        EXPECT_EQ(ts::read_all(term.master, 0.2), "");
        EXPECT_TRUE(same_all(term.mode(), before));
    }
}

TEST(Interact, SignalFromOutsideRestoresTheModeAndEndsTheProcessByIt) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ts::pty_pair term;
        const termios before = term.mode();
        relay_process proc(term, [](report& r) {
            auto s = hex_child();
            read_until(s, "READY\r\n");
            s.interact();
            r.put("returned", true);
        });
        ASSERT_TRUE(wait_raw(term));
        ASSERT_EQ(::kill(proc.pid(), sig), 0);
        int st = proc.finish();
        ASSERT_NE(st, -1);
        // The process must die by the signal itself, not exit with some status. It sends no report
        // in that case, so only the wait status and the terminal's mode are checked.
        EXPECT_TRUE(WIFSIGNALED(st)) << "status " << st;
        if (WIFSIGNALED(st)) {
            EXPECT_EQ(WTERMSIG(st), sig);
        }
        EXPECT_TRUE(same_all(term.mode(), before));
    }
}

// ---------------------------------------------------------------------------------------------
// The readiness wait

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write while the main code reads
// it.
volatile sig_atomic_t alarms = 0;
void on_alarm(int) {
    alarms = alarms + 1;
}

// SIGALRM without restart after the given delay, undone on destruction.
struct alarm_after {
    struct sigaction old {};
    // Installs the handler before arming the timer, as SIGALRM would otherwise end the process.
    // The interval stays zero, so it fires once. The delay is split into whole seconds and the
    // rest: 0.7 becomes 0 s and 700000 us.
    explicit alarm_after(double seconds) {
        struct sigaction act {};
        act.sa_handler = on_alarm;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        sigaction(SIGALRM, &act, &old);
        alarms = 0;
        itimerval it{};
        it.it_value.tv_sec = static_cast<time_t>(seconds);
        it.it_value.tv_usec =
            static_cast<suseconds_t>((seconds - static_cast<double>(it.it_value.tv_sec)) * 1e6);
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // The timer is switched off first; an alarm that came after the old disposition was restored
    // could end the test run.
    ~alarm_after() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

struct pipe_fds {
    int r = -1, w = -1;
    pipe_fds() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        r = p[0];
        w = p[1];
    }
    ~pipe_fds() {
        ::close(r);
        ::close(w);
    }
};

using sel = dz::spawn_internals;

}  // namespace

TEST(ReadinessWait, SignalRestartsTheWaitWithTheTimeLeft) {
    dz::spawn s(std::nullopt);
    pipe_fds p;
    alarm_after a(0.7);
    auto t0 = clock_type::now();
    dz::ready_lists got = sel::select(s, {p.r}, {}, {}, 1.0);
    double took = since(t0);
    EXPECT_EQ(alarms, 1);
    // Three empty lists are how the wait reports that its time ran out; it does not throw.
    EXPECT_TRUE(got.read.empty() && got.write.empty() && got.except.empty());
    // Also shows that the signal at 0.7 s did not end the wait. The margin below 1.0 allows for
    // rounding.
    EXPECT_GE(took, 0.95);
    // The whole time-out again after the signal would make 1.7 s.
    EXPECT_LT(took, 1.5);
}

TEST(ReadinessWait, WithoutLimitASignalDoesNotEndTheWait) {
    dz::spawn s(std::nullopt);
    pipe_fds p;
    std::fflush(nullptr);
    // The writer sends its byte after 0.6 s, well after the alarm at 0.2 s, so the signal always
    // finds the wait still running.
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::usleep(600000);
        (void)!::write(p.w, "x", 1);
        ::_exit(0);
    }
    alarm_after a(0.2);
    auto t0 = clock_type::now();
    dz::ready_lists got = sel::select(s, {p.r}, {}, {}, std::nullopt);
    double took = since(t0);
    EXPECT_EQ(ts::wait_for(writer), 0);
    EXPECT_EQ(alarms, 1);
    EXPECT_EQ(got.read, std::vector<int>{p.r});
    // An end caused by the alarm would come at about 0.2 s.
    EXPECT_GE(took, 0.5);
}

TEST(ReadinessWait, DescriptorsAbove1023AndAClosedOne) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Descriptor 1501 needs a limit above it. The soft limit is raised only if the hard limit
    // allows it; otherwise the test is skipped.
    if (lim.rlim_cur < 1600) {
        if (lim.rlim_max < 1600) GTEST_SKIP() << "descriptor limit below 1600";
        rlimit raised = lim;
        raised.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    dz::spawn s(std::nullopt);
    pipe_fds p;
    // Both lie beyond the 1024 descriptors that an fd_set can hold, so a wait built on one could
    // not handle them.
    const int hr = 1500, hw = 1501;
    ASSERT_EQ(::dup2(p.r, hr), hr);
    ASSERT_EQ(::dup2(p.w, hw), hw);

    // A poll: nothing to read yet, the pipe can take data.
    dz::ready_lists got = sel::select(s, {hr}, {hw}, {}, 0);
    EXPECT_TRUE(got.read.empty());
    EXPECT_EQ(got.write, std::vector<int>{hw});

    ASSERT_EQ(::write(hw, "x", 1), 1);
    got = sel::select(s, {p.r, hr}, {hw}, {hr}, 1.0);
    // p.r and hr are the same end of one pipe, so both are ready, and they come back in the order
    // in which they were given.
    EXPECT_EQ(got.read, (std::vector<int>{p.r, hr}));
    EXPECT_EQ(got.write, std::vector<int>{hw});
    EXPECT_TRUE(got.except.empty());

    // A descriptor that is not open fails the wait instead of being ignored.
    ::close(hw);
    try {
        // hr still has its unread byte and would be ready, yet the closed hw has to fail the whole
        // call.
        sel::select(s, {hr, hw}, {}, {}, 0);
        ADD_FAILURE() << "no failure for a closed descriptor";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
    ::close(hr);
    // Puts the old soft limit back for tests that run later in the same process.
    if (lim.rlim_cur < 1600) setrlimit(RLIMIT_NOFILE, &lim);
}

// Like select(2): a pipe whose writer has closed reads end of file at once, so it is readable,
// although poll reports only the hang-up. A pipe with a writer still open is not.
TEST(ReadinessWait, HangUpCountsAsReadable) {
    dz::spawn s(std::nullopt);
    pipe_fds hung_up, open_writer;
    ::close(hung_up.w);
    hung_up.w = -1;
    dz::ready_lists got = sel::select(s, {hung_up.r, open_writer.r}, {}, {}, 1.0);
    EXPECT_EQ(got.read, std::vector<int>{hung_up.r});
    EXPECT_TRUE(got.write.empty() && got.except.empty());
}
