// Starting a child on a new pseudo-terminal: the record a start leaves, the argument vector,
// the working directory, the environment, and what the started program finds.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "didorar_udazar/didorar_udazar.hpp"
#include "support.hpp"

// GCC names a sanitized build by a macro, clang by a feature.
#if defined(__has_feature)
#define DIDORAR_UDAZAR_HAS_FEATURE(x) __has_feature(x)
#else
#define DIDORAR_UDAZAR_HAS_FEATURE(x) 0
#endif

namespace didorar_udazar {
struct spawn_internals {
    static void start(spawn& s, const std::string& command) { s._spawn(command); }
};
}  // namespace didorar_udazar

using namespace didorar_udazar;
namespace fs = std::filesystem;

namespace {

const std::string helpers = HELPERS_DIR;

// Exit code of the child copy of this process when its start failed after the fork.
constexpr int child_failed_code = 97;

// Constructs a spawn. A start that fails after the fork fails inside the child, which is a
// copy of this test until the execution: that copy reports the failure on its terminal and
// ends, so that it never runs the rest of the test.
template <typename... A>
std::unique_ptr<spawn> start(A&&... a) {
    // Taken before the start, since the process number is what later tells the child copy from the
    // original.
    const pid_t me = ::getpid();
    try {
        return std::make_unique<spawn>(std::forward<A>(a)...);
    } catch (const std::exception& e) {
        if (::getpid() != me) {
            int err = 0;
            // Failures that carry no system error number are reported as 0.
            if (auto* se = dynamic_cast<const std::system_error*>(&e)) err = se->code().value();
            // The wording must stay the same as in raised(), which the tests compare with this
            // output.
            std::string line =
                "child raised " + failure_kind(e) + " errno=" + std::to_string(err) + " end\n";
            // Descriptor 1 is the new terminal in the copy, so the parent reads this line as the
            // child's output. A failed write is ignored because the copy ends next in either case.
            if (::write(1, line.data(), line.size()) < 0) {
            }
            ::_exit(child_failed_code);
        }
        // In the original process the failure goes on to the test, with its type unchanged.
        throw;
    }
}

std::unique_ptr<spawn> start_with(const std::string& command, std::optional<std::string> cwd,
                                  std::optional<environment> env,
                                  std::vector<std::string> args = {}) {
    // Timeout, read size, search window and log get fixed values here, so a test states just the
    // command, directory, environment and arguments it is about.
    return start(std::optional<std::string>(command), std::move(args), 30.0, 2000, std::nullopt,
                 nullptr, std::move(cwd), std::move(env));
}

// The child's output without the terminal's carriage returns.
std::string lines_of(std::string s) {
    // The terminal writes a line feed as carriage return plus line feed, so "a\n" from the child
    // arrives as "a\r\n".
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// Everything the child writes until its terminal closes.
std::string output_of(spawn& s, double timeout_s = 10) {
    // Reads from the descriptor directly, so the object's own buffer and end-of-file flag take no
    // part.
    return lines_of(test_support::read_all(s.fileno(), timeout_s));
}

// Waits until the child has ended, without collecting its end, then lets the object collect
// it. False when it did not end in time.
bool collect_end(spawn& s, double timeout_s = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        siginfo_t si{};
        // WNOWAIT leaves the ended child to be collected by isalive(), which can then record its
        // status. When nothing has ended, waitid also returns 0 but si_pid keeps its initial zero,
        // hence the second condition.
        if (::waitid(P_PID, static_cast<id_t>(*s.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == *s.pid)
            return !s.isalive();
        // The clock is checked after the child, so even a timeout of zero looks once.
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(2000);
    }
}

// What the child copy writes when its start failed with the error number err.
std::string raised(int err) {
    return "child raised std::system_error errno=" + std::to_string(err) + " end\n";
}

std::string current_dir() {
    return fs::current_path().string();
}

// ECHILD means that this process has no children, running or ended. A running one would give 0 and
// an ended one its pid. The question covers the whole process, so a child left by an earlier test
// counts too.
bool no_child_left() {
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A scratch directory; the test's working directory and PATH are put back afterwards.
class SpawnScratch : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = current_dir();
        // Without a PATH the member stays empty, and TearDown then leaves the variable alone.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        std::string tmpl = (fs::temp_directory_path() / "spawn-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable storage.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Links in the path are resolved, because the tests compare it with the current directory
        // and with what pwd prints.
        dir_ = fs::canonical(tmpl).string();
    }
    void TearDown() override {
        // The process leaves the scratch directory before it is removed.
        fs::current_path(old_cwd_);
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        std::error_code ec;
        // The error code form keeps a failed removal from throwing out of the clean-up.
        fs::remove_all(dir_, ec);
    }
    // An executable file in the scratch directory.
    std::string write_file(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the file is run. Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string dir_;
    std::string old_cwd_;
    std::optional<std::string> old_path_;
};

// Sends std::cout to a buffer for as long as it lives.
struct captured_cout {
    std::ostringstream text;
    // Members are initialised in order, so the buffer exists before std::cout is pointed at it.
    std::streambuf* old = std::cout.rdbuf(text.rdbuf());
    // The old buffer goes back before text is destroyed, which leaves std::cout with no dangling
    // pointer.
    ~captured_cout() { std::cout.rdbuf(old); }
};

// Blocks signals in the calling thread for as long as it lives, as an owner does that
// handles them in a thread of its own.
struct blocked_signals {
    sigset_t old{};
    explicit blocked_signals(std::initializer_list<int> sigs) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : sigs) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    blocked_signals(const blocked_signals&) = delete;
    blocked_signals& operator=(const blocked_signals&) = delete;
    ~blocked_signals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Waits until pid runs a program whose file is named name: past that, a signal meets the
// program and not the start. False when it does not happen in time.
bool runs_program(pid_t pid, const std::string& name, double timeout_s = 10) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::read_symlink(link, ec).filename() == name) return true;
        ::usleep(2000);
    }
    return false;
}

// The hexadecimal signal set of one "Name:" line of a /proc status listing.
std::optional<unsigned long long> status_mask(const std::string& listing, const std::string& name) {
    auto at = listing.find(name + ":\t");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(listing.c_str() + at + name.size() + 2, nullptr, 16);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The record

TEST(SpawnRecord, StartValuesAfterAStart) {
    // Taken before the start, so that the comparison at the end shows exactly which descriptors
    // the start added.
    auto before = test_support::open_fds();
    spawn s("/bin/cat");

    EXPECT_EQ(s.STDIN_FILENO_, 0);
    EXPECT_EQ(s.STDOUT_FILENO_, 1);
    EXPECT_EQ(s.STDERR_FILENO_, 2);
    EXPECT_EQ(s.stdin, &std::cin);
    EXPECT_EQ(s.stdout, &std::cout);
    EXPECT_EQ(s.stderr, &std::cerr);
    EXPECT_FALSE(s.searcher.has_value());
    EXPECT_FALSE(s.ignorecase);
    EXPECT_FALSE(s.before.has_value());
    EXPECT_FALSE(s.after.has_value());
    EXPECT_FALSE(s.match.has_value());
    EXPECT_FALSE(s.match_index.has_value());
    EXPECT_FALSE(s.terminated);
    EXPECT_FALSE(s.exitstatus.has_value());
    EXPECT_FALSE(s.signalstatus.has_value());
    EXPECT_FALSE(s.status.has_value());
    EXPECT_FALSE(s.flag_eof);
    ASSERT_TRUE(s.pid.has_value());
    EXPECT_GT(*s.pid, 0);
    EXPECT_GE(s.child_fd, 0);
    EXPECT_EQ(s.fileno(), s.child_fd);
    EXPECT_EQ(s.timeout, std::optional<double>(30));
    EXPECT_TRUE(std::holds_alternative<eof_marker_t>(s.delimiter));
    EXPECT_EQ(s.logfile, nullptr);
    EXPECT_EQ(s.logfile_read, nullptr);
    EXPECT_EQ(s.logfile_send, nullptr);
    EXPECT_EQ(s.maxread, 2000);
    EXPECT_TRUE(s.buffer.empty());
    EXPECT_FALSE(s.searchwindowsize.has_value());
    EXPECT_DOUBLE_EQ(s.delaybeforesend, 0.05);
    EXPECT_DOUBLE_EQ(s.delayafterclose, 0.1);
    EXPECT_DOUBLE_EQ(s.delayafterterminate, 0.1);
    EXPECT_FALSE(s.softspace);
    EXPECT_EQ(s.name, "</bin/cat>");
    EXPECT_FALSE(s.encoding.has_value());
    EXPECT_FALSE(s.closed);
    EXPECT_FALSE(s.cwd.has_value());
    EXPECT_FALSE(s.env.has_value());
    EXPECT_TRUE(s.use_native_pty_fork);
    EXPECT_EQ(s.command, std::optional<std::string>("/bin/cat"));
    // The program's path is itself the first argument, so even a command without arguments has a
    // vector of one.
    EXPECT_EQ(s.args, std::optional<std::vector<std::string>>({"/bin/cat"}));

    // The child is real (its session is checked by the probe, once it runs); the parent
    // keeps only the master.
    EXPECT_EQ(::kill(*s.pid, 0), 0);
    EXPECT_TRUE(s.isatty());
    auto after = test_support::open_fds();
    auto expected = before;
    expected.insert(s.child_fd);
    // One new descriptor is allowed, the master. A terminal side left open in the parent would
    // show here, and would also keep the parent from seeing the end of the child's output.
    EXPECT_EQ(after, expected);
}

TEST(SpawnRecord, ArgumentsAreKeptAsGiven) {
    std::ostringstream log;
    environment env{{"A", "1"}};
    // Zero and the empty text are given on purpose: they must be stored as they are and not be
    // taken for "not given", which would bring back 2000 or an absent directory.
    spawn s(std::string("/bin/true"), {}, std::nullopt, 0, 7, &log, std::string(""), env);
    EXPECT_FALSE(s.timeout.has_value());
    EXPECT_EQ(s.maxread, 0);
    EXPECT_EQ(s.searchwindowsize, std::optional<std::ptrdiff_t>(7));
    EXPECT_EQ(s.logfile, &log);
    EXPECT_EQ(s.cwd, std::optional<std::string>(""));
    EXPECT_EQ(s.env, std::optional<environment>(env));
}

TEST(SpawnRecord, ObjectWithoutCommand) {
    auto before = test_support::open_fds();
    spawn s(std::nullopt);
    EXPECT_EQ(s.name, "<zazadiv factory incomplete>");
    EXPECT_FALSE(s.command.has_value());
    EXPECT_FALSE(s.args.has_value());
    EXPECT_FALSE(s.pid.has_value());
    EXPECT_EQ(s.child_fd, -1);
    // An object that never had a child counts as terminated and closed from the beginning.
    EXPECT_TRUE(s.terminated);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.timeout, std::optional<double>(30));
    EXPECT_EQ(s.maxread, 2000);
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(test_support::open_fds(), before);
}

// ---------------------------------------------------------------------------------------
// The argument vector

TEST(SpawnArgv, CommandLineIsSplitAndItsProgramLookedUp) {
    // The expected path is looked up at run time, since ls need not be in the same place on each
    // system.
    auto ls = which("ls");
    ASSERT_TRUE(ls);
    spawn s("ls -l /tmp");
    EXPECT_EQ(s.command, ls);
    EXPECT_EQ(s.args, std::optional<std::vector<std::string>>({*ls, "-l", "/tmp"}));
    EXPECT_EQ(s.name, "<" + *ls + " -l /tmp>");
}

TEST(SpawnArgv, ArgumentListFollowsTheUnsplitCommand) {
    auto ls = which("ls");
    ASSERT_TRUE(ls);
    const std::vector<std::string> mine{"-l"};
    spawn s("ls", mine);
    EXPECT_EQ(s.command, ls);
    // The list holds just the arguments; the path that was found is put in front of them.
    EXPECT_EQ(s.args, std::optional<std::vector<std::string>>({*ls, "-l"}));
    EXPECT_EQ(s.name, "<" + *ls + " -l>");
    // The first element was added to a copy, so the caller's list is unchanged.
    EXPECT_EQ(mine, std::vector<std::string>{"-l"});
}

TEST(SpawnArgv, ProgramReceivesTheVectorAsBuilt) {
    const std::string prog = helpers + "/child_argv";
    struct row {
        std::string command;
        std::vector<std::string> args;
        // The helper prints each argument in brackets, so an empty argument shows as []. An empty
        // text here marks a row whose start must be refused.
        std::string printed;
    } rows[] = {
        {prog + " 'one two' three", {}, "[" + prog + "][one two][three]"},
        {prog, {"a b", "", "c'd"}, "[" + prog + "][a b][][c'd]"},
        {prog + " x", {"y"}, ""},  // the unsplit name exists nowhere
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        if (r.printed.empty()) {
            EXPECT_THROW(start_with(r.command, std::nullopt, std::nullopt, r.args),
                         ExceptionZazadiv);
            continue;
        }
        auto s = start_with(r.command, std::nullopt, std::nullopt, r.args);
        EXPECT_EQ(output_of(*s), r.printed + "\n");
    }
}

TEST(SpawnArgv, RefusedStartsLeaveNoChildAndNoDescriptor) {
    struct row {
        std::string command;
        std::vector<std::string> args;
        std::string text;
        // Selects the exception expected: a command line with no words fails as an index out of
        // range, the other rows as ExceptionZazadiv.
        bool index_failure;
    } rows[] = {
        {"ls -l", {"/tmp"}, "The command was not found or was not executable: ls -l.", false},
        {"no-such-program-4711 -x",
         {},
         "The command was not found or was not executable: "
         "no-such-program-4711.",
         false},
        {"", {}, "list index out of range", true},
    };
    auto before = test_support::open_fds();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command);
        try {
            spawn s(r.command, r.args);
            ADD_FAILURE() << "started " << s.name;
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(r.index_failure);
            EXPECT_STREQ(e.what(), r.text.c_str());
        } catch (const ExceptionZazadiv& e) {
            EXPECT_FALSE(r.index_failure);
            EXPECT_EQ(e.value, r.text);
            EXPECT_STREQ(e.what(), r.text.c_str());
        }
        // Checked after each row, so a leak is reported under the command that caused it.
        EXPECT_TRUE(no_child_left());
        EXPECT_EQ(test_support::open_fds(), before);
    }
}

TEST(SpawnArgv, NoRoomForATerminalFailsTheFork) {
#if defined(__SANITIZE_ADDRESS__) || DIDORAR_UDAZAR_HAS_FEATURE(address_sanitizer)
    GTEST_SKIP() << "the sanitizers' own memory checks need free descriptors";
#endif
    auto before = test_support::open_fds();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(*before.rbegin()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Take every free number below the limit, so that no terminal can be opened.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    std::string text = "(nothing raised)";
    try {
        spawn s("/bin/true");
    } catch (const ExceptionZazadiv& e) {
        text = e.value;
    }
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    const std::string prefix = "Error! pty.fork() failed: ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_NE(text.find(std::strerror(EMFILE)), std::string::npos) << text;
    EXPECT_TRUE(no_child_left());
    EXPECT_EQ(test_support::open_fds(), before);
}

TEST(SpawnArgv, IntegerCommandIsRefused) {
    const std::string text =
        "Command is an int type. If this is a file descriptor then maybe you want to use "
        "fdzazadiv.fdspawn which takes an existing file descriptor instead of a command string.";
    EXPECT_EQ(std::string(spawn::int_command_text), text);
    try {
        // A number selects a constructor that refuses with the public text checked above, so
        // callers can rely on that constant.
        spawn s(3);
        ADD_FAILURE() << "an integer started a child";
    } catch (const ExceptionZazadiv& e) {
        EXPECT_EQ(e.value, text);
    }
    EXPECT_TRUE(no_child_left());
}

// ---------------------------------------------------------------------------------------
// The working directory

TEST_F(SpawnScratch, EmptyDirectoryTextChangesNothing) {
    fs::current_path(dir_);
    captured_cout out;
    // An empty directory is treated as no change and brings no warning, although the record keeps
    // the text as given.
    auto s = start_with("/bin/true", std::string(""), std::nullopt);
    EXPECT_EQ(current_dir(), dir_);
    EXPECT_EQ(out.text.str(), "");
}

TEST_F(SpawnScratch, MissingDirectoryWarnsAndTheStartGoesOn) {
    fs::current_path(dir_);
    captured_cout out;
    auto s = start_with(helpers + "/child_argv", dir_ + "/missing", std::nullopt);
    // The text is caught in this process's std::cout, so the directory change is tried in the
    // parent and not in the child.
    EXPECT_EQ(out.text.str(), "Warning: Failed to change working directory\n");
    EXPECT_EQ(current_dir(), dir_);
    EXPECT_FALSE(s->closed);
    EXPECT_EQ(output_of(*s), "[" + helpers + "/child_argv]\n");
}

TEST_F(SpawnScratch, RelativeProgramIsFoundInTheNewDirectoryWhichStays) {
    write_file("tool", "#!/bin/sh\necho \"tool ran in $(pwd)\"\n");
    captured_cout out;
    // "./tool" exists in the scratch directory alone, so the lookup must come after the directory
    // change to find it.
    auto s = start_with("./tool", dir_, std::nullopt);
    EXPECT_EQ(out.text.str(), "");
    // The start moves the whole calling process and does not move it back; the fixture does that
    // after the test.
    EXPECT_EQ(current_dir(), dir_);
    // The relative name is kept and not made absolute, so it holds as long as the directory stays
    // the same.
    EXPECT_EQ(s->command, std::optional<std::string>("./tool"));
    EXPECT_EQ(s->args, std::optional<std::vector<std::string>>({"./tool"}));
    EXPECT_EQ(s->name, "<./tool>");
    EXPECT_EQ(output_of(*s), "tool ran in " + dir_ + "\n");
}

TEST_F(SpawnScratch, DirectoryChangeStaysWhenTheLookupFails) {
    EXPECT_THROW(start_with("./not-here", dir_, std::nullopt), ExceptionZazadiv);
    // A refused start does not undo the directory change that came before the lookup.
    EXPECT_EQ(current_dir(), dir_);
}

TEST_F(SpawnScratch, EmptyCommandLineFailsBeforeTheDirectoryChange) {
    // Blanks alone split into no words, just like the empty line, so taking the first word fails
    // in each case.
    for (const char* line : {"", "   ", " \t "}) {
        SCOPED_TRACE("'" + std::string(line) + "'");
        captured_cout out;
        EXPECT_THROW(start_with(line, dir_, std::nullopt), std::out_of_range);
        // The directory given is a valid one, so a change made before the failure would show here.
        EXPECT_EQ(current_dir(), old_cwd_);
        EXPECT_EQ(out.text.str(), "");
    }
}

// ---------------------------------------------------------------------------------------
// The environment

TEST(SpawnEnv, EmptyEnvironmentReachesTheProgramEmpty) {
    // An empty environment is a value of its own: the program gets no variables, while an absent
    // one means that the caller's are inherited.
    auto s = start_with("/usr/bin/env", std::nullopt, environment{});
    EXPECT_EQ(output_of(*s), "");
    ASSERT_TRUE(collect_end(*s));
    EXPECT_EQ(s->exitstatus, std::optional<int>(0));
}

TEST(SpawnEnv, AbsentEnvironmentIsInherited) {
    ::setenv("SPAWN_TEST_INHERITED", "from the parent", 1);
    auto s = start_with("/usr/bin/env", std::nullopt, std::nullopt);
    // The added line break lets the first variable match the search below, which looks for a whole
    // name at the start of a line.
    std::string out = "\n" + output_of(*s);
    ::unsetenv("SPAWN_TEST_INHERITED");
    EXPECT_NE(out.find("\nSPAWN_TEST_INHERITED=from the parent\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
}

TEST(SpawnEnv, OrderIsKeptAndALaterSetReplacesInPlace) {
    environment env;
    env.set("ZED", "1");
    env.set("ALPHA", "a=b c");
    // The second set changes the value but not the place: ZED stays first and becomes 3. Appending
    // it instead would give two entries or a different order.
    env.set("ZED", "3");
    env.set("EMPTY", "");
    auto s = start_with("/usr/bin/env", std::nullopt, env);
    // The value of ALPHA has an equals sign of its own, which must pass through; just the first
    // one ends the name.
    EXPECT_EQ(output_of(*s), "ZED=3\nALPHA=a=b c\nEMPTY=\n");
}

// The caller's PATH begins with an empty entry, so the lookup in the caller's directory gives
// the bare name "tool"; with an environment, the execution searches that environment's PATH.
TEST_F(SpawnScratch, BareNameIsSearchedOnTheChildsOwnPath) {
    write_file("tool", "#!/bin/sh\necho tool ran\n");
    const std::string blocker = dir_ + "/blocker";
    fs::create_directories(blocker + "/tool");  // a directory where the program should be
    ::setenv("PATH", ":/usr/bin:/bin", 1);

    struct row {
        std::optional<std::string> path;  // PATH in the child's environment
        std::string printed;
    } rows[] = {
        {dir_, "tool ran\n"},
        {"/no-such-dir-4711:", "tool ran\n"},  // the empty entry is the current directory
        {blocker + ":" + dir_, "tool ran\n"},  // a failure before the success is forgotten
        {std::nullopt, raised(ENOENT)},
        {"/no-such-dir-4711", raised(ENOENT)},
        // A failure other than "not found" is kept over the later ones.
        {blocker + ":/bin", raised(EACCES)},
    };
    // In the third row the directory named "tool" gives EACCES, but the search goes on and the
    // scratch directory succeeds. In the last row nothing succeeds: /bin gives ENOENT, and the
    // earlier EACCES is the one reported.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path.value_or("(no PATH)"));
        environment env{{"HOME", "/"}};
        // Without a path the variable is left out altogether, which is not the same as an empty
        // PATH.
        if (r.path) env.set("PATH", *r.path);
        // The start moves to the scratch directory, so an empty PATH entry leads to the tool both
        // in the lookup and in the child.
        auto s = start_with("tool", dir_, env);
        EXPECT_EQ(s->command, std::optional<std::string>("tool"));
        std::string out = output_of(*s);
        EXPECT_EQ(out.substr(0, r.printed.size()), r.printed) << out;
        ASSERT_TRUE(collect_end(*s));
        // A search from position 0 backwards is a test for the prefix. Rows with it must end with
        // 97, the code of start(), the others with the script's own 0.
        bool failed = r.printed.rfind("child raised", 0) == 0;
        EXPECT_EQ(s->exitstatus, std::optional<int>(failed ? child_failed_code : 0));
    }
}

// A failed execution raises the operating-system failure in the child, which is a copy of
// the caller: the caller's own handler runs there.
TEST_F(SpawnScratch, FailedExecutionRaisesInsideTheChild) {
    // With neither a program format nor a "#!" line the system answers ENOEXEC. The failure must
    // be reported as it is, without handing the text to a shell as execvp would.
    const std::string junk = write_file("junk", "this is no program\n");
    // A script whose interpreter is a directory.
    const std::string bad_interpreter = write_file("bad-interpreter", "#!" + dir_ + "\n");
    struct row {
        std::string command;
        // The same file is tried with an inherited and with a given environment, so both ways of
        // executing must report the failure alike.
        std::optional<environment> env;
        int err;
    } rows[] = {
        {bad_interpreter, std::nullopt, EACCES},
        {junk, std::nullopt, ENOEXEC},
        {junk, environment{}, ENOEXEC},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("'" + r.command + "'");
        auto s = start_with(r.command, std::nullopt, r.env);
        ASSERT_TRUE(s->pid.has_value());
        // For the parent the start succeeded, since the fork did. It learns of the failure through
        // the terminal and the exit code.
        EXPECT_FALSE(s->closed);
        EXPECT_EQ(output_of(*s), raised(r.err));
        ASSERT_TRUE(collect_end(*s));
        EXPECT_EQ(s->exitstatus, std::optional<int>(child_failed_code));
    }
}

// ---------------------------------------------------------------------------------------
// What the started program finds

TEST(SpawnChild, TerminalSignalAndDescriptorsAtTheStart) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Descriptors the child must not inherit, some far above the usual range.
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    std::vector<int> extra{plain};
    // The numbers 1023 and 1024 lie on both sides of a common limit, and the last is the highest
    // this process may use.
    for (rlim_t n : {rlim_t{1000}, rlim_t{1023}, rlim_t{1024}, lim.rlim_cur - 1}) {
        // dup2 would fail at or above the limit, and a very high or unlimited one gives numbers
        // not worth trying. With a limit of 1024, 1000 and 1023 are used and 1024 is skipped.
        if (n >= lim.rlim_cur || n > (1 << 20)) continue;
        int fd = static_cast<int>(n);
        // A copy made by dup2 is not marked close-on-exec, so it would reach the program unless
        // the start closes it.
        ASSERT_EQ(::dup2(plain, fd), fd);
        extra.push_back(fd);
    }

    auto s = start_with(helpers + "/child_probe", std::nullopt, std::nullopt);
    std::string out = lines_of(test_support::read_until(s->fileno(), "end\n"));
    for (int fd : extra) ::close(fd);

    // The empty fds list shows that none of the extra descriptors got through. The size is the one
    // the start sets, before the program runs.
    EXPECT_EQ(out,
              "rows=24 cols=80\n"
              "sighup=ignored\n"
              "fds=\n"
              "session=leader\n"
              "end\n");
}

// Signals that the owner blocks in the starting thread are not blocked in the program, by
// either fork; dispositions stay as the start set them.
TEST(SpawnChild, OwnersBlockedSignalsAreNotBlockedInTheProgram) {
    const std::string command = "/bin/grep -E ^Sig(Blk|Ign): /proc/self/status";
    for (bool own_fork : {false, true}) {
        SCOPED_TRACE(own_fork ? "own pseudo-terminal fork" : "system fork");
        std::string out;
        {
            blocked_signals blocked{SIGINT, SIGTERM, SIGCHLD, SIGQUIT};
            std::unique_ptr<spawn> s;
            if (own_fork) {
                s = start(std::nullopt);
                s->use_native_pty_fork = false;
                const pid_t me = ::getpid();
                try {
                    spawn_internals::start(*s, command);
                } catch (...) {
                    if (::getpid() != me) ::_exit(child_failed_code);
                    throw;
                }
            } else {
                s = start(command);
            }
            out = output_of(*s);
        }
        EXPECT_EQ(status_mask(out, "SigBlk"), std::optional<unsigned long long>(0)) << out;
        auto ignored = status_mask(out, "SigIgn");
        ASSERT_TRUE(ignored) << out;
        EXPECT_TRUE(*ignored & (1ULL << (SIGHUP - 1))) << out;
    }
}

// The signals that sendintr and terminate send end programs started while they were blocked.
TEST(SpawnChild, SignalsBlockedByTheOwnerStillEndTheProgram) {
    struct ending {
        const char* program;
        const char* command;
        std::function<void(spawn&)> end;
    };
    const ending cases[] = {
        {"cat", "/bin/cat", [](spawn& s) { s.sendintr(); }},
        {"sleep", "/bin/sleep 30", [](spawn& s) { EXPECT_TRUE(s.terminate(false)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::unique_ptr<spawn> s;
        {
            blocked_signals blocked{SIGINT, SIGTERM, SIGCHLD, SIGQUIT};
            s = start(c.command);
        }
        ASSERT_TRUE(runs_program(*s->pid, c.program));
        s->delaybeforesend = 0;
        s->delayafterterminate = 0.05;
        c.end(*s);
        EXPECT_TRUE(s->terminated || collect_end(*s, 5));
        EXPECT_EQ(s->signalstatus, std::optional<int>(SIGINT));
    }
}

TEST(SpawnWinsize, SetThenGetAndTheChildSeesIt) {
    auto s = start_with(helpers + "/child_probe hold", std::nullopt, std::nullopt);
    // Past its start, the child has set 24x80 and will not touch the size again.
    ASSERT_NE(test_support::read_until(s->fileno(), "end").find("end"), std::string::npos);
    EXPECT_EQ(s->getwinsize(), std::make_pair(24, 80));

    // Must come after the wait above: set earlier, the size could be overwritten by the child's
    // own 24x80.
    s->setwinsize(50, 132);
    EXPECT_EQ(s->getwinsize(), std::make_pair(50, 132));
    // The held probe waits for this line and then reports the size again, so the new size has to
    // be set first.
    ASSERT_EQ(::write(s->fileno(), "\n", 1), 1);
    std::string out = test_support::read_until(s->fileno(), "rows=50 cols=132");
    EXPECT_NE(out.find("rows=50 cols=132"), std::string::npos) << out;
}

TEST(SpawnWinsize, SixteenBitLimitsAndOutOfRangeValues) {
    auto s = start_with(helpers + "/child_probe hold", std::nullopt, std::nullopt);
    // Waits until the child has set its own size, which could otherwise replace the ones set
    // below.
    test_support::read_until(s->fileno(), "end");

    // The terminal keeps each number in an unsigned 16-bit field, so 65535 is the largest value
    // and 0 is allowed.
    s->setwinsize(65535, 0);
    EXPECT_EQ(s->getwinsize(), std::make_pair(65535, 0));
    // A known size that differs from what the refused calls could leave behind.
    s->setwinsize(30, 100);

    // Refused before any request: a truncated value would have changed the size.
    const std::pair<long, long> bad[] = {
        {65536, 80}, {24, 65536}, {70000, 70000}, {-1, 80}, {24, -1}};
    for (auto [r, c] : bad) {
        SCOPED_TRACE(std::to_string(r) + "x" + std::to_string(c));
        // Cut to 16 bits, 65536 would become 0 and -1 would become 65535, so a request with either
        // would quietly set a wrong size.
        EXPECT_THROW(s->setwinsize(r, c), std::out_of_range);
        EXPECT_EQ(s->getwinsize(), std::make_pair(30, 100));
    }
}

TEST(SpawnWinsize, NoDescriptorMeansAnOperatingSystemFailure) {
    spawn unstarted(std::nullopt);
    auto closed = start_with("/bin/true", std::nullopt, std::nullopt);
    closed->close();
    // One object never had a descriptor and the other has given its own up; both must fail in the
    // same way, with EBADF.
    for (spawn* s : {&unstarted, closed.get()}) {
        SCOPED_TRACE(s->name);
        try {
            s->getwinsize();
            ADD_FAILURE() << "getwinsize succeeded";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
        }
        EXPECT_THROW(s->setwinsize(24, 80), std::system_error);
    }
}

// ---------------------------------------------------------------------------------------
// Repeated starts

TEST(SpawnRepeat, ThousandStartsLeaveNoDescriptorAndNoZombie) {
    auto before = test_support::open_fds();
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        auto s = start_with("/bin/true", std::nullopt, std::nullopt);
        // Reading to the end lets the short program finish before the close, so output left in the
        // terminal does not hold it up.
        test_support::read_all(s->fileno(), 5);
        // The usual 0.1 seconds after a close would add up to 100 seconds over a thousand rounds.
        s->delayafterclose = 0.001;
        s->delayafterterminate = 0.01;
        try {
            s->close();
        } catch (const std::exception& e) {
            // Just the first failure prints its text; later ones are counted, so a lasting fault
            // does not flood the report.
            if (failures++ == 0) ADD_FAILURE() << "close " << i << ": " << e.what();
        }
        if (!s->closed) ++failures;
    }
    EXPECT_EQ(failures, 0);
    // A single descriptor lost per round would show as a thousand extra ones here, if the limit
    // had not stopped the loop before.
    EXPECT_EQ(test_support::open_fds(), before);
    EXPECT_TRUE(no_child_left());
}
