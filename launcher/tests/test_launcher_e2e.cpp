// The launcher binary end to end: messages and statuses through pipes, and whole runs on a
// pseudo-terminal that the test plays as the user's terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

// POSIX leaves the declaration of environ to the program; launcher_env copies from it.
extern char** environ;

namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using words_t = std::vector<std::string>;
using clock_type = std::chrono::steady_clock;

// Both paths come from macros that the build has to define as strings; without them the file does
// not compile.
const std::string launcher_path = LAUNCHER_PATH;
const std::string helpers = HELPERS_DIR;

std::string helper(const char* name) {
    return helpers + "/" + name;
}

// The launcher's own environment: the test's, with PATH set, so that sanitizer settings pass.
std::vector<std::string> launcher_env(const std::string& path = "/bin:/usr/bin") {
    std::vector<std::string> env;
    // An inherited PATH is skipped and the wanted one appended below, so the block holds one PATH.
    // With two, a lookup could settle on the inherited value.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=" + path);
    return env;
}

// Builds the null-terminated pointer array that execve takes. The pointers lead into the strings
// of v, so v must outlive the result and stay unchanged. Callers build these arrays before fork,
// so the child has nothing to allocate.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The value -1 is the tests' own mark for a launcher that has not been reaped, so it is sorted out
// before the wait macros see it. A raw status of 0x0300 gives "exit 3", and 15 gives "signal 15".
std::string describe(int st) {
    if (st == -1) return "still running";
    if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
    return "raw status " + std::to_string(st);
}

// Both tests before the comparison matter: a death by SIGTERM has the raw status 15, whose
// exit-code bits read 0, so without WIFEXITED it would pass for a clean exit 0.
bool exited_with(int st, int code) {
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

// Every field of the mode, control characters and speeds included.
bool identical_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The launcher's child side: no core files, default signal handling, nothing blocked.
void child_common(const std::string& cwd) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Ignored signals and the blocked mask survive execve. If the test runner had SIGINT ignored,
    // the launcher would inherit that, and the tests that signal it or check its end would depend
    // on how they were started.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the fork
    // copied from the test. The code 126 differs from the launcher statuses the tests expect, so a
    // bad directory shows as a failure.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
}

// A directory of its own for one test, removed with everything in it when the scope ends.
struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp overwrites the six X in place, which is why it gets a writable string and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "launcher-e2e-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        // The tests compare this path with what /bin/pwd prints. Resolving symbolic links first
        // keeps the two equal when the temporary directory is itself reached through a link.
        path = fs::canonical(tmpl);
    }
    ~temp_dir() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the test program.
        fs::remove_all(path, ec);
    }
};

// A file that is missing or empty gives an empty string, so a caller that needs to tell the two
// apart has to check for the file itself.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------------------
// The launcher with pipes for its standard streams.

struct piped_result {
    std::string out, err;
    int status = -1;
};

// Chooses what descriptor 0 of the launcher is; the data argument of run_piped reaches it only
// with pipe.
enum class input { null, pipe };

// Starts the launcher, writes all the input, closes it, and only then collects both outputs and
// the status. The closed input is the end-of-file that the launcher sees after data.
piped_result run_piped(const words_t& words, input in = input::null, const std::string& data = "",
                       std::vector<std::string> env = launcher_env(), const std::string& cwd = "",
                       double timeout_s = 20) {
    std::vector<std::string> argv{launcher_path};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> av = c_strings(argv), ev = c_strings(env);
    int out_p[2], err_p[2], in_p[2];
    // O_CLOEXEC closes the original descriptors at execve, while the dup2 copies on 0, 1 and 2
    // stay open. A stray write end of in_p left in the launcher would keep it from ever seeing the
    // end of its own input.
    if (pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC) || pipe2(in_p, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so the launcher cannot reach the terminal the
        // tests run on, and a Ctrl-C typed there does not signal it.
        setsid();
        child_common(cwd);
        dup2(in == input::null ? null_fd : in_p[0], 0);
        dup2(out_p[1], 1);
        dup2(err_p[1], 2);
        execve(av[0], av.data(), ev.data());
        // Reached only if execve failed; 127 is no status that a test here expects.
        _exit(127);
    }
    close(null_fd);
    close(in_p[0]);
    // The test must drop its own copies of the write ends, or reading the outputs would not come
    // to an end-of-file when the launcher is gone.
    close(out_p[1]);
    close(err_p[1]);
    // The whole input goes in one blocking write before any output is read, so it has to fit into
    // the pipe's buffer. Larger input belongs in run_streamed.
    if (!data.empty() && write(in_p[1], data.data(), data.size()) < 0) ADD_FAILURE() << "write";
    close(in_p[1]);

    piped_result r;
    r.status = ts::collect_and_reap(pid, out_p[0], err_p[0], r.out, r.err, timeout_s);
    return r;
}

// ---------------------------------------------------------------------------------------
// The launcher with its standard input fed and its standard output read at the same time, so
// that neither the test nor the launcher waits on the other.

struct streamed_result {
    std::string out;  // standard output and standard error
    int status = -1;
    // Measured from just before the fork until the wait for the status is over.
    double seconds = 0;
};

// With file the input is there in full from the start and in_w stays -1, so the writing branch
// does not run and start_after has no effect.
enum class feed { pipe, file };

// Feeds data on standard input: a regular file, or a pipe written once start_after has shown
// in the output. Gives up after timeout_s.
streamed_result run_streamed(const words_t& words, const std::string& data, feed how,
                             const std::string& start_after, double timeout_s) {
    temp_dir dir;
    std::vector<std::string> argv{launcher_path};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = launcher_env();
    std::vector<char*> av = c_strings(argv), ev = c_strings(env);
    int out_p[2], in_p[2] = {-1, -1};
    if (pipe2(out_p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    if (how == feed::file) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next line opens it for reading.
        std::ofstream(dir.path / "input", std::ios::binary) << data;
        in_p[0] = open((dir.path / "input").c_str(), O_RDONLY | O_CLOEXEC);
    } else if (pipe2(in_p, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
    auto t0 = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        child_common("");
        dup2(in_p[0], 0);
        dup2(out_p[1], 1);
        // Both outputs share one pipe, so out keeps them in the order in which they were written.
        dup2(out_p[1], 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    close(in_p[0]);
    close(out_p[1]);
    int in_w = in_p[1];
    // A full pipe now gives a short write or EAGAIN. A blocking write could wait for the launcher
    // while the launcher waits for the test to read its output.
    if (in_w >= 0) fcntl(in_w, F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    bool started = start_after.empty();

    streamed_result r;
    auto end = t0 + std::chrono::duration<double>(timeout_s);
    while (clock_type::now() < end) {
        // The whole output is searched, not just the last read, because the marker may arrive
        // split over two reads.
        if (!started) started = r.out.find(start_after) != std::string::npos;
        // poll ignores an entry whose descriptor is -1 and sets its revents to 0. The input is
        // entered only when there is something to send, since a writable pipe would otherwise wake
        // the loop at once each time round.
        pollfd p[2] = {{out_p[0], POLLIN, 0}, {-1, POLLOUT, 0}};
        if (in_w >= 0 && started) p[1].fd = in_w;
        if (poll(p, 2, 50) <= 0) continue;
        // A hang-up counts here as well as data: the read then gives 0, and the break below is the
        // loop's regular end.
        if (p[0].revents) {
            char buf[65536];
            ssize_t n = read(out_p[0], buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<size_t>(n));
        }
        if (p[1].revents) {
            ssize_t n = write(in_w, data.data() + sent, data.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            // An error other than a full pipe ends the feeding. Counting everything as sent leads
            // to the close below, and the loop goes on reading the output.
            if (n < 0 && errno != EAGAIN) sent = data.size();
            if (sent == data.size()) {
                // Closing gives the launcher its end-of-file as soon as the last byte is written,
                // while its output may still be flowing. Setting in_w to -1 takes it out of the
                // poll and prevents a second close.
                close(in_w);
                in_w = -1;
            }
        }
    }
    if (in_w >= 0) close(in_w);
    // Closed before the wait, so that after a timeout a launcher stuck in a write to the full pipe
    // gets an error instead of staying blocked.
    close(out_p[0]);
    r.status = ts::wait_for(pid, 2);
    r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    // The status stays -1 although the process is killed and reaped here, so the caller still sees
    // that the launcher did not end by itself.
    if (r.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return r;
}

// Started with descriptor closed_fd closed: 0 reads /dev/null, 1 and 2 go to files.
int run_with_closed(int closed_fd, const words_t& words, double timeout_s = 20) {
    temp_dir dir;
    std::vector<std::string> argv{launcher_path};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = launcher_env();
    std::vector<char*> av = c_strings(argv), ev = c_strings(env);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open((dir.path / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        child_common("");
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Closing comes after the three dup2 calls, so exactly one standard descriptor is missing
        // at execve. The system hands out the lowest free number, so the next file the launcher
        // opens would land on it.
        close(closed_fd);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    close(in);
    close(out);
    int st = ts::wait_for(pid, timeout_s);
    // A launcher that outlasts the timeout is killed and reaped, and the caller gets -1.
    if (st == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return st;
}

// ---------------------------------------------------------------------------------------
// The launcher on a terminal of the test's own: the test types on the master side and reads
// what the screen would show.

struct terminal_run {
    // The constructor leaves the slave end open in the test, so the terminal is not hung up when
    // the launcher ends: finish can still read the rest of the screen and mode_restored can still
    // compare.
    ts::pty_pair tty;
    // Taken before the fork, so nothing the launcher does can be part of it.
    termios before{};
    pid_t pid = -1;
    // Stays -1 until running() has reaped the launcher. It guards the destructor and later calls:
    // once reaped, the process number may belong to another process.
    int status = -1;
    std::string screen;

    struct options {
        std::vector<std::string> env = launcher_env();
        std::string cwd;
        // Only descriptor 0 changes to /dev/null; both outputs stay on the terminal.
        bool stdin_null = false;
        int rows = 24, cols = 80;
    };

    explicit terminal_run(const words_t& words) : terminal_run(words, options{}) {}
    terminal_run(const words_t& words, options o) : tty(o.rows, o.cols) {
        before = tty.mode();
        std::vector<std::string> argv{launcher_path};
        argv.insert(argv.end(), words.begin(), words.end());
        std::vector<char*> av = c_strings(argv), ev = c_strings(o.env);
        int null_fd = o.stdin_null ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        pid = fork();
        if (pid == 0) {
            // The order is fixed: TIOCSCTTY works only for a session leader without a controlling
            // terminal, and setsid makes the child one. The launcher then has this terminal as its
            // controlling terminal, as it would under a user's shell.
            setsid();
            ioctl(tty.slave, TIOCSCTTY, 0);
            child_common(o.cwd);
            dup2(o.stdin_null ? null_fd : tty.slave, 0);
            dup2(tty.slave, 1);
            dup2(tty.slave, 2);
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        if (null_fd >= 0) close(null_fd);
        if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    }
    // A copy would have a second destructor kill and reap the same process.
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;
    ~terminal_run() {
        // A failed ASSERT leaves the test early with the launcher still running; it is ended here
        // so that no process outlives its test.
        if (status == -1 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // One read of what is ready within wait_ms; false when nothing came.
    bool pump(int wait_ms) {
        pollfd p{tty.master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = read(tty.master, buf, sizeof buf);
        if (n <= 0) return false;
        screen.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Looks through all that was read since the start, so text that came earlier counts, and so
    // does text split over several reads. The limit is checked between reads of at most 20 ms
    // each.
    bool wait_for_text(const std::string& needle, double timeout_s = 10) {
        auto end = clock_type::now() + std::chrono::duration<double>(timeout_s);
        while (screen.find(needle) == std::string::npos) {
            if (clock_type::now() > end) return false;
            pump(20);
        }
        return true;
    }

    // One write carries the whole chunk, so bytes that a test means to arrive together are not
    // spread out by the test. ASSERT_EQ needs a void function, and its failure returns from here
    // only, not from the calling test.
    void type(const std::string& keys) {
        ASSERT_EQ(write(tty.master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Asks without waiting. The first call after the launcher's end reaps it and stores the
    // status; later calls answer from the stored value and do not wait on that number again.
    bool running() {
        if (status != -1) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
            return false;
        }
        return true;
    }

    // Reads the screen while waiting for the launcher's end, then takes what is left.
    int finish(double timeout_s = 20) {
        auto end = clock_type::now() + std::chrono::duration<double>(timeout_s);
        while (running() && clock_type::now() < end) pump(10);
        if (status != -1)
            // What the launcher wrote before its end is in the master's queue already.
            while (pump(10)) {
            }
        return status;
    }

    bool mode_restored() const { return identical_mode(tty.mode(), before); }
};

// The helper's text gets to the screen only through the relay, so once it shows, the relay is at
// work and keys can be typed.
std::string ready_marker() {
    return "READY\r\n";
}

// ---------------------------------------------------------------------------------------

struct message_case {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
    const char* label;
    words_t words;
    std::string out;
    std::vector<std::string> err_has;  // empty: standard error stays empty
};

// GoogleTest prints a parameter through this operator; without one it would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const message_case& c) {
    return os << c.label;
}

class LauncherMessages : public ::testing::TestWithParam<message_case> {};

TEST_P(LauncherMessages, ExactLineOnStdoutReportOnStderrStatusOne) {
    const message_case& c = GetParam();
    piped_result r = run_piped(c.words);
    EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status);
    EXPECT_EQ(r.out, c.out);
    // An empty list demands silence on standard error rather than skipping the check.
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        for (const std::string& s : c.err_has) EXPECT_THAT(r.err, HasSubstr(s));
    }
}

// The first four rows end before any program is looked up. In cd_unclosed no "--" closes the
// section, so /tmp counts as a directory word and no program word is left. The last two rows fail
// at the start itself and therefore also leave a report on standard error.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherMessages,
    ::testing::Values(
        message_case{"no_words", {}, "No program specified\n", {}},
        message_case{"cd_unclosed", {"CD", "/tmp"}, "No program to run!\n", {}},
        message_case{"env_unclosed", {"ENV", "A=1", "ls"}, "No program to run!\n", {}},
        message_case{"lone_separator", {"--"}, "No program to run!\n", {}},
        message_case{"not_found",
                     {"ENV", "--", "no-such-program-h3e"},
                     "Failed to launch the program: The command was not found or was not "
                     "executable: no-such-program-h3e.\n",
                     {"ExceptionZazadiv",
                      "The command was not found or was not executable: no-such-program-h3e."}},
        message_case{"empty_program_word",
                     {""},
                     "Failed to launch the program: list index out of range\n",
                     {"out_of_range", "list index out of range"}}),
    [](const ::testing::TestParamInfo<message_case>& i) { return std::string(i.param.label); });

TEST(LauncherStart, LookupUsesLaunchersOwnPathNotTheChildEnvironment) {
    // The child's ENV names a PATH where /bin/true lives, but the lookup reads the launcher's.
    temp_dir empty_dir;
    piped_result r = run_piped({"ENV", "PATH=/bin:/usr/bin", "--", "true"}, input::null, "",
                               launcher_env(empty_dir.path.string()));
    EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status);
    EXPECT_THAT(r.out, HasSubstr("not executable: true."));
}

TEST(LauncherStart, MissingDirectoryWarnsAndRunsWhereTheLauncherWas) {
    temp_dir here;
    piped_result r = run_piped({"CD", "/nonexistent-h3", "dir", "--", "/bin/pwd"}, input::null, "",
                               launcher_env(), here.path.string());
    EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status) << "\n" << r.out << r.err;
    const std::string warning = "Warning: Failed to change working directory\n";
    // rfind from position 0 can match only at the start, so this checks that the warning comes
    // before anything of the child's. The warning ends in a bare line feed because the launcher
    // writes it straight to the pipe; the line of pwd has passed through a pseudo-terminal, which
    // adds a carriage return.
    EXPECT_EQ(r.out.rfind(warning, 0), 0u) << r.out;
    EXPECT_THAT(r.out, HasSubstr(here.path.string() + "\r\n"));
}

TEST(LauncherStart, SingleProgramWordIsSplitIntoProgramAndArguments) {
    piped_result r = run_piped({"ENV", "--", "/bin/echo one 'two  three'"});
    EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status);
    // The two blanks between "two" and "three" show that the quoted part stayed one argument: echo
    // joins separate arguments with a single blank.
    EXPECT_EQ(r.out, "one two  three\r\n");
}

TEST(LauncherStart, OddWordsNeverCrashIt) {
    // Linux limits a single argument to 128 KiB. At 100000 bytes the words still get through the
    // test's own execve; larger ones would make it fail with 127 before the launcher ran.
    const std::string big(100000, 'x');
    const std::vector<words_t> cases = {
        {"\xff\xfe"},
        {"a\nb"},
        {"'"},
        {"\"unclosed \\"},
        {big},
        {"ENV", "--", "/bin/echo '\xff"},
        {"ENV", "A=" + big, "\xff=\xfe", "B=\n\n", "--", "/bin/true"},
        {"CD", "\xff\n", big, "--", "/bin/true"},
        {"ENV", "--", "/bin/echo", "\xff\xc3", "a\nb", big},
        {big, "CD", big},
    };
    for (const words_t& words : cases) {
        piped_result r = run_piped(words);
        ASSERT_NE(r.status, -1) << "the launcher did not end";
        // Either 0 or 1 will do for these words. What counts is that the launcher ends by itself,
        // not by a signal and not with some other code.
        EXPECT_TRUE(WIFEXITED(r.status))
            << describe(r.status) << " for " << words.front().substr(0, 40);
        if (WIFEXITED(r.status)) {
            EXPECT_LE(WEXITSTATUS(r.status), 1) << words.front().substr(0, 40) << "\n"
                                                << r.out.substr(0, 400) << r.err.substr(0, 400);
        }
    }
}

// ---------------------------------------------------------------------------------------

struct status_case {
    const char* label;
    std::string script;
    int status;
};

std::ostream& operator<<(std::ostream& os, const status_case& c) {
    return os << c.label;
}

class LauncherStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(LauncherStatus, ChildsCodeOrZeroAndModeRestored) {
    terminal_run t({"ENV", "--", "--", "/bin/sh", "-c", GetParam().script});
    int st = t.finish();
    EXPECT_TRUE(exited_with(st, GetParam().status)) << describe(st) << "\n" << t.screen;
    EXPECT_TRUE(t.mode_restored());
}

// The child's code comes through unchanged up to 255. A shell that signals itself has no exit
// code, and the launcher gives 0 for it.
INSTANTIATE_TEST_SUITE_P(Table, LauncherStatus,
                         ::testing::Values(status_case{"exit_3", "exit 3", 3},
                                           status_case{"exit_0", "exit 0", 0},
                                           status_case{"exit_255", "exit 255", 255},
                                           status_case{"output_then_exit_4", "echo out; exit 4", 4},
                                           status_case{"killed_by_term", "kill -TERM $$", 0},
                                           status_case{"killed_by_kill", "kill -KILL $$", 0}),
                         [](const ::testing::TestParamInfo<status_case>& i) {
                             return std::string(i.param.label);
                         });

TEST(LauncherRelay, RawModeWhileRelayingPassesControlKeysAsBytes) {
    terminal_run t({"ENV", "--", helper("launcher_bytes"), "q"});
    ASSERT_TRUE(t.wait_for_text(ready_marker())) << t.screen;

    // The expected mode starts from the one before the run, so a flag that the launcher should
    // have left alone is compared too.
    termios raw = t.before;
    raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    // CSIZE is a mask over several bits, so it is cleared before CS8 is put in; otherwise bits of
    // another character size could remain.
    raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    // With 1 and 0, a read returns as soon as one byte is there and no timer runs.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    EXPECT_TRUE(identical_mode(t.tty.mode(), raw)) << "exactly the raw-mode changes, nothing else";

    // Interrupt, quit, suspend, stop, carriage return and erase: all plain bytes now.
    t.type("x\x03\x1c\x1a\x13\r\x7f");
    // The helper shows each byte in hexadecimal: x is 78, Ctrl-C 03, and the carriage return 0d.
    // With ICRNL still on, that last one would have arrived as 0a.
    EXPECT_TRUE(t.wait_for_text("78 03 1c 1a 13 0d 7f ")) << t.screen;
    EXPECT_TRUE(t.running()) << "Ctrl-C must not end the launcher: " << describe(t.status);
    // The helper's answer for x is "78", so a letter x on the screen could come only from the
    // terminal's echo.
    EXPECT_EQ(t.screen.find('x'), std::string::npos) << "typed keys were echoed";

    t.type("q");
    int st = t.finish();
    EXPECT_TRUE(exited_with(st, 0)) << describe(st);
    EXPECT_TRUE(t.mode_restored());
}

// The escape byte is 0x1d, Ctrl-]. The field forwarded holds what the child may receive: the bytes
// of chunk before its last escape.
struct escape_case {
    const char* label;
    std::string chunk;
    std::string forwarded;
};

std::ostream& operator<<(std::ostream& os, const escape_case& c) {
    return os << c.label;
}

class LauncherEscape : public ::testing::TestWithParam<escape_case> {};

TEST_P(LauncherEscape, EndsRelayWhileChildRunsForwardingWhatCameBefore) {
    const std::string& want = GetParam().forwarded;
    // The launcher closes the child's terminal right after its last write, and the hang-up
    // discards input that the child has not read yet; so the forwarded bytes may be lost on
    // one run, but bytes after the escape must never arrive. A busy machine can lose them on
    // many runs in a row, so the attempts go on for a while rather than a fixed number of times.
    bool whole = false;
    const auto give_up = clock_type::now() + std::chrono::seconds(30);
    // Stops at the first attempt whose log is complete. Otherwise it makes at least 20 attempts
    // and goes on until 30 seconds have passed.
    for (int attempt = 0; !whole && (attempt < 20 || clock_type::now() < give_up); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        temp_dir dir;
        fs::path log = dir.path / "received";
        terminal_run t({"ENV", "--", helper("launcher_bytes"), "-", log.string()});
        ASSERT_TRUE(t.wait_for_text(ready_marker())) << t.screen;

        auto typed = clock_type::now();
        t.type(GetParam().chunk);
        int st = t.finish(10);
        double took = std::chrono::duration<double>(clock_type::now() - typed).count();
        // The helper never ends on its own: only the escape byte can have ended the relay.
        ASSERT_TRUE(exited_with(st, 0)) << describe(st);
        EXPECT_LT(took, 8.0);
        ASSERT_TRUE(t.mode_restored());

        // The launcher ends its child before it exits, so the log is complete now.
        std::string got = read_file(log);
        // Passes when want begins with what was received, so lost bytes are tolerated but foreign
        // ones are not. For the want "a\x1db", a log of "" or "a" is accepted, while one that also
        // holds the second escape fails.
        ASSERT_EQ(want.rfind(got, 0), 0u) << "received [" << got << "], want [" << want << "]";
        whole = got == want;
    }
    EXPECT_TRUE(whole) << "the bytes before the escape never reached the child";
}

// The literals are split because a hexadecimal escape takes in all hex digits that follow: "\x1db"
// would be one oversized character, not the escape byte and a b. In last_escape_counts the last
// escape is the fourth of five bytes, so the first three are forwarded, the earlier escape among
// them.
INSTANTIATE_TEST_SUITE_P(Table, LauncherEscape,
                         ::testing::Values(escape_case{"byte_after_escape_dropped",
                                                       "a\x1d"
                                                       "b",
                                                       "a"},
                                           escape_case{"escape_alone", "\x1d", ""},
                                           escape_case{"last_escape_counts",
                                                       "a\x1d"
                                                       "b\x1d"
                                                       "c",
                                                       "a\x1d"
                                                       "b"}),
                         [](const ::testing::TestParamInfo<escape_case>& i) {
                             return std::string(i.param.label);
                         });

TEST(LauncherRelay, ChildTerminalIs24By80WhateverTheUsersSize) {
    terminal_run::options o;
    o.rows = 50;
    o.cols = 132;
    terminal_run t({"ENV", "--", "/bin/stty", "size"}, o);
    int st = t.finish();
    EXPECT_TRUE(exited_with(st, 0)) << describe(st);
    // The line end is a single CR LF: the child's terminal adds the carriage return, and the
    // user's terminal, being raw, adds no other.
    EXPECT_EQ(t.screen, "24 80\r\n");
}

struct env_case {
    const char* label;
    words_t words;
    std::string screen;
};

std::ostream& operator<<(std::ostream& os, const env_case& c) {
    return os << c.label;
}

class LauncherEnvironment : public ::testing::TestWithParam<env_case> {};

TEST_P(LauncherEnvironment, ChildSeesExactlyTheEnvWords) {
    terminal_run t(GetParam().words);
    int st = t.finish();
    EXPECT_TRUE(exited_with(st, 0)) << describe(st);
    EXPECT_EQ(t.screen, GetParam().screen);
}

// A repeated name keeps its first place and takes the last value, also across sections: Z stays
// ahead of Y and becomes 3. The word splits at its first "=", so B gets "x=y". A word with an
// empty name, "=z", is dropped, while "C=" sets an empty value. W has a line feed inside and does
// not appear at all.
INSTANTIATE_TEST_SUITE_P(
    Table, LauncherEnvironment,
    ::testing::Values(env_case{"replaced_in_place",
                               {"ENV", "A=1", "A=2", "B=x=y", "=z", "C=", "--", "/usr/bin/env"},
                               "A=2\r\nB=x=y\r\nC=\r\n"},
                      env_case{"two_sections",
                               {"ENV", "Z=1", "--", "ENV", "Y=2", "Z=3", "--", "/usr/bin/env"},
                               "Z=3\r\nY=2\r\n"},
                      env_case{"final_line_feed_not_kept",
                               {"ENV", "V=line\n", "W=x\ny", "--", "/usr/bin/env"},
                               "V=line\r\n"},
                      env_case{"empty_section", {"ENV", "--", "/usr/bin/env"}, ""},
                      env_case{"no_section_is_empty_too", {"/usr/bin/env"}, ""}),
    [](const ::testing::TestParamInfo<env_case>& i) { return std::string(i.param.label); });

TEST(LauncherRelay, DirectoryWordsJoinWithOneBlank) {
    temp_dir dir;
    fs::create_directory(dir.path / "my dir");
    // The directory is "my dir", so neither word alone names it. The base ends in "my", and only
    // joining it to "dir" with one blank gives a path that exists, within one section or across
    // two.
    const std::string base = (dir.path / "my").string();
    for (const words_t& words : {words_t{"CD", base, "dir", "--", "/bin/pwd"},
                                 words_t{"CD", base, "--", "CD", "dir", "--", "/bin/pwd"}}) {
        terminal_run t(words);
        int st = t.finish();
        EXPECT_TRUE(exited_with(st, 0)) << describe(st);
        EXPECT_EQ(t.screen, (dir.path / "my dir").string() + "\r\n");
    }
}

TEST(LauncherRelay, ExecutionFailureInChildShowsMessageAndGivesOne) {
    // A script whose interpreter is a directory passes the lookup but cannot run.
    temp_dir dir;
    const fs::path prog = dir.path / "h3-dir-prog";
    {
        std::ofstream f(prog);
        f << "#!" << dir.path.string() << "\n";
    }
    // Without the execute permission the lookup would already turn the file down, and the failure
    // in the child would not be reached.
    fs::permissions(prog, fs::perms::owner_all);
    terminal_run::options o;
    // The directory goes on the launcher's own PATH, as that is the one the lookup reads.
    o.env = launcher_env(dir.path.string() + ":/bin:/usr/bin");
    terminal_run t({"h3-dir-prog"}, o);
    int st = t.finish();
    EXPECT_TRUE(exited_with(st, 1)) << describe(st) << "\n" << t.screen;
    EXPECT_THAT(t.screen, HasSubstr("Failed to launch the program: "));
    EXPECT_THAT(t.screen, HasSubstr("Permission denied"));
    // The child reports the failure and exits with 1. For the launcher that is an ordinary end of
    // its child, so no message about a failed relay may follow.
    EXPECT_THAT(t.screen, Not(HasSubstr("Failed to run the program")));
    EXPECT_TRUE(t.mode_restored());
}

class LauncherOutsideSignal : public ::testing::TestWithParam<int> {};

TEST_P(LauncherOutsideSignal, RestoresModeThenEndsByThatSignal) {
    const int sig = GetParam();
    terminal_run t({"ENV", "--", helper("launcher_bytes"), "-"});
    ASSERT_TRUE(t.wait_for_text(ready_marker())) << t.screen;
    // Without this check the later mode_restored would also hold for a launcher that had not
    // touched the mode.
    ASSERT_FALSE(t.mode_restored()) << "the relay should have switched to raw mode";

    // The signal goes to the launcher's process alone, unlike a key typed on a terminal, which
    // signals the whole foreground group.
    ASSERT_EQ(kill(t.pid, sig), 0);
    int st = t.finish(10);
    ASSERT_NE(st, -1) << "the launcher did not end";
    // The launcher has to die by the signal itself, so that its parent sees the true cause; an
    // exit code such as 128 plus the number would not pass.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << describe(st) << "\n" << t.screen;
    EXPECT_TRUE(t.mode_restored());
    EXPECT_THAT(t.screen, Not(HasSubstr("Failed to run the program")));
    EXPECT_THAT(t.screen, Not(HasSubstr("Failed to launch the program")));
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherOutsideSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

TEST(LauncherRelay, StandardInputNotATerminal) {
    // The shell works out 6*7, so the 42 on the screen proves that the script ran. The read takes
    // x from the first line of input.
    const std::string script = "read x; echo got-$x-$((6*7)); exit 7";
    {
        SCOPED_TRACE("stdin a pipe, stdout a pipe");
        piped_result r = run_piped({"ENV", "--", "/bin/sh", "-c", script}, input::pipe, "hello\n");
        EXPECT_TRUE(exited_with(r.status, 7)) << describe(r.status) << "\n" << r.out << r.err;
        // Searched for, not compared whole, because the child's terminal may also echo the line
        // "hello" into the output.
        EXPECT_THAT(r.out, HasSubstr("got-hello-42\r\n"));
    }
    {
        SCOPED_TRACE("stdin /dev/null, stdout a pipe");
        piped_result r = run_piped({"ENV", "--", "/bin/sh", "-c", "echo out-$((2+3)); exit 7"});
        EXPECT_TRUE(exited_with(r.status, 7)) << describe(r.status);
        EXPECT_EQ(r.out, "out-5\r\n");
    }
    {
        SCOPED_TRACE("stdin /dev/null, stdout a terminal");
        terminal_run::options o;
        o.stdin_null = true;
        terminal_run t({"ENV", "--", "/bin/sh", "-c", "echo out-$((2+3)); exit 7"}, o);
        int st = t.finish();
        EXPECT_TRUE(exited_with(st, 7)) << describe(st);
        // The user's terminal was never made raw, so its own output processing adds a CR.
        EXPECT_EQ(t.screen, "out-5\r\r\n");
        EXPECT_TRUE(t.mode_restored());
    }
}

// What seq prints for 1 to n as it looks after the child's terminal has turned each line feed into
// CR LF.
std::string numbers(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
    return s;
}

TEST(LauncherRelay, FastWriterThatExitsAtOnceIsShownWhole) {
    // The numbers come to 88894 digits and 40000 line-end bytes, 128894 in all. That is far more
    // than a terminal queues, so much of the output has to be read while seq is writing and the
    // rest after its end.
    const std::string want = numbers(20000);
    {
        terminal_run t({"ENV", "--", "/usr/bin/seq", "1", "20000"});
        int st = t.finish(30);
        EXPECT_TRUE(exited_with(st, 0)) << describe(st);
        // The sizes are compared first, and the texts only inside EXPECT_TRUE, so a failure shows
        // two numbers and a short tail instead of both texts in full.
        EXPECT_EQ(t.screen.size(), want.size());
        EXPECT_TRUE(t.screen == want)
            << "last bytes: "
            << t.screen.substr(t.screen.size() - std::min<size_t>(40, t.screen.size()));
    }
    {
        piped_result r = run_piped({"ENV", "--", "/usr/bin/seq", "1", "20000"}, input::null, "",
                                   launcher_env(), "", 30);
        EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status);
        EXPECT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want)
            << "last bytes: " << r.out.substr(r.out.size() - std::min<size_t>(40, r.out.size()));
    }
}

TEST(LauncherRelay, OneLineOfAShortLivedChildIsShownEveryTime) {
    int missing = 0;
    std::string first_bad;
    // Losing the last output of a child that ends at once is a matter of timing and may show in
    // few runs, hence the many repetitions. Only the first bad run is kept for the message.
    for (int i = 0; i < 300; ++i) {
        terminal_run t({"ENV", "--", "/bin/echo", "line-" + std::to_string(i)});
        int st = t.finish(10);
        const std::string want = "line-" + std::to_string(i) + "\r\n";
        if (!exited_with(st, 0) || t.screen != want) {
            if (missing++ == 0)
                first_bad =
                    "run " + std::to_string(i) + ": " + describe(st) + " screen [" + t.screen + "]";
        }
    }
    EXPECT_EQ(missing, 0) << first_bad;
}

// Lines of 64 bytes, numbered, up to about size bytes.
std::string numbered_lines(std::size_t size) {
    std::string s;
    char line[80];
    // Whole lines are added until size is reached, so the text can run a little past it and, for a
    // size above 0, ends in a line feed.
    for (int i = 0; s.size() < size; ++i) {
        std::snprintf(line, sizeof line,
                      "%07d abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTU\n", i);
        s += line;
    }
    return s;
}

// Does to a text what a terminal's output processing does: "a\n" becomes "a\r\n".
std::string crlf(const std::string& s) {
    std::string out;
    // The extra room for carriage returns is an estimate that saves reallocations; the result does
    // not depend on it.
    out.reserve(s.size() + s.size() / 32);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The child turns its echo off before it prints GO, and the input waits for GO, so the output
// holds only cat's copy of the data. The data ends in a line feed, which puts the Ctrl-D at the
// start of a line.
TEST(LauncherRelay, InputAndOutputFlowTogetherThroughAChildThatCopiesIt) {
    // Far more than the terminal holds in either direction: the relay has to keep reading
    // the child's output while the child has not taken all of the input.
    const std::string data = numbered_lines(4 << 20);
    // Ctrl-D at the start of a line: the end of cat's input.
    streamed_result r =
        run_streamed({"ENV", "--", "--", "/bin/sh", "-c", "stty -echo; echo GO; cat; exit 7"},
                     data + "\x04", feed::pipe, "GO\r\n", 90);
    ASSERT_NE(r.status, -1) << "no end after " << r.seconds << " s, " << r.out.size()
                            << " bytes back";
    EXPECT_TRUE(exited_with(r.status, 7)) << describe(r.status);
    const std::string want = "GO\r\n" + crlf(data);
    EXPECT_EQ(r.out.size(), want.size());
    // Compared inside EXPECT_TRUE, so a failure names the first differing position and does not
    // print megabytes of text.
    EXPECT_TRUE(r.out == want)
        << "first difference at "
        << std::mismatch(r.out.begin(), r.out.end(), want.begin(), want.end()).first -
               r.out.begin();
}

TEST(LauncherRelay, ChildThatEchoesLinesAndQuitsGetsTheWholeFile) {
    // sed ends only at the line END: the end of the launcher's input never reaches it.
    const std::string data = numbered_lines(200000) + "END\n";
    // The input file ends right after END, so the launcher meets the end of its input while sed
    // may still be working through earlier lines, and it must go on relaying. The data has at
    // least 200004 bytes, so echo and copy together bring back at least 400008.
    streamed_result r =
        run_streamed({"ENV", "--", "--", "/bin/sed", "/^END$/q"}, data, feed::file, "", 60);
    ASSERT_NE(r.status, -1) << "no end after " << r.seconds << " s, " << r.out.size()
                            << " bytes back";
    EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status);
    // The terminal's echo of the input and sed's copy of it.
    EXPECT_GE(r.out.size(), 2 * data.size());
    EXPECT_THAT(r.out, HasSubstr("END\r\n"));
}

// The peak resident size of a process so far, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(LauncherRelay, EscapeIsSeenWhileTheChildReadsNothing) {
    // Pastes far larger than the child's terminal holds, within the relay's bound of kept
    // input and far past it, then the escape byte.
    for (std::size_t size : {std::size_t{300000}, std::size_t{32} << 20}) {
        SCOPED_TRACE("paste of " + std::to_string(size) + " bytes");
        terminal_run::options o;
        // Chunks that the sanitizer's quarantine holds after their release are no memory of
        // the relay's; without the sanitizer the setting does nothing.
        auto asan = std::find_if(o.env.begin(), o.env.end(), [](const std::string& e) {
            return e.rfind("ASAN_OPTIONS=", 0) == 0;
        });
        if (asan == o.env.end()) asan = o.env.insert(o.env.end(), "ASAN_OPTIONS=");
        *asan += ":quarantine_size_mb=1";
        terminal_run t(
            {"ENV", "--", "--", "/bin/sh", "-c", "stty raw -echo; echo READY; exec sleep 60"}, o);
        ASSERT_TRUE(t.wait_for_text("READY")) << t.screen;
        const long peak_before = peak_kib(t.pid);

        const std::string paste = std::string(size, 'p') + "\x1d";
        fcntl(t.tty.master, F_SETFL, fcntl(t.tty.master, F_GETFL) | O_NONBLOCK);
        std::size_t sent = 0;
        auto last_progress = clock_type::now();
        while (sent < paste.size() &&
               clock_type::now() - last_progress < std::chrono::seconds(10)) {
            pollfd p{t.tty.master, POLLOUT, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = write(t.tty.master, paste.data() + sent, paste.size() - sent);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    last_progress = clock_type::now();
                }
            }
            t.pump(0);
        }
        const long peak_after = peak_kib(t.pid);
        ASSERT_EQ(sent, paste.size()) << "the launcher stopped reading its input";
        auto typed = clock_type::now();
        int st = t.finish(10);
        double took = std::chrono::duration<double>(clock_type::now() - typed).count();
        ASSERT_TRUE(exited_with(st, 0)) << describe(st);
        EXPECT_LT(took, 8.0);
        EXPECT_TRUE(t.mode_restored());
        // The bound is 1 MiB: kept input never comes near the size of the larger paste.
        ASSERT_GT(peak_before, 0);
        EXPECT_LT(peak_after - peak_before, 8 << 10)
            << "peak " << peak_before << " KiB before the paste, " << peak_after << " KiB after";
    }
}

TEST(LauncherStart, ClosedStandardDescriptorsGetDevNull) {
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        temp_dir dir;
        const fs::path probe = dir.path / "probe";
        // The child's parent is the launcher.
        const std::string script =
            "readlink /proc/$PPID/fd/" + std::to_string(fd) + " >" + probe.string() + "; exit 5";
        // The probe is redirected to a file because standard output may be the very descriptor
        // under test. The ENV section supplies a PATH for the shell to find readlink, and status 5
        // shows that the relay still passes the child's code on.
        int st =
            run_with_closed(fd, {"ENV", "PATH=/bin:/usr/bin", "--", "--", "/bin/sh", "-c", script});
        EXPECT_TRUE(exited_with(st, 5)) << describe(st);
        EXPECT_EQ(read_file(probe), "/dev/null\n");
    }
}

TEST(LauncherStart, WithoutStandardOutputTheChildsOutputIsNotTypedIntoIt) {
    temp_dir dir;
    const fs::path injected = dir.path / "injected";
    // An interactive shell that would run whatever reaches its terminal as input.
    const std::string script = "stty -echo; echo 'echo INJECTED >" + injected.string() +
                               "'; exec timeout --foreground -s KILL 2 /bin/sh";
    // With descriptor 1 free, a pseudo-terminal's master opened by the launcher could take that
    // number, and what it writes for the screen would come back to the child as typed input. The
    // printed line is itself a command: typed into the inner shell, it would create the file.
    // timeout kills that shell after 2 seconds, so the run ends either way.
    int st = run_with_closed(1, {"ENV", "PATH=/bin:/usr/bin", "--", "--", "/bin/sh", "-c", script});
    EXPECT_NE(st, -1) << "the launcher did not end";
    EXPECT_FALSE(fs::exists(injected));
}

// A caller that handles signals in a thread of its own starts the launcher with them blocked;
// the program must not inherit that mask.
TEST(LauncherStart, SignalsBlockedByTheCallerAreNotBlockedInTheProgram) {
    std::vector<std::string> argv{launcher_path, "--", "/bin/grep",
                                  "^SigBlk:", "/proc/self/status"};
    std::vector<std::string> env = launcher_env();
    std::vector<char*> av = c_strings(argv), ev = c_strings(env);
    int out_p[2], err_p[2];
    ASSERT_EQ(pipe2(out_p, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err_p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&files, err_p[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int err = posix_spawn(&pid, av[0], &files, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    close(out_p[1]);
    close(err_p[1]);
    if (err != 0) {
        close(out_p[0]);
        close(err_p[0]);
        FAIL() << "posix_spawn: " << std::strerror(err);
    }
    piped_result r;
    r.status = ts::collect_and_reap(pid, out_p[0], err_p[0], r.out, r.err);
    EXPECT_TRUE(exited_with(r.status, 0)) << describe(r.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("SigBlk:\t0000000000000000")) << r.out;
}

}  // namespace
