// The launcher's own standard output as a pipe: what it buffers before the start is written
// once, and a relay whose output fails ends the launcher with its report and status 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

struct result {
    std::string out, err;
    int status = -1;
};

// Runs the launcher with standard input /dev/null and its output and report on pipes. With
// closed_output the reading end of the output pipe is closed before the launcher starts.
result run_launcher(std::vector<std::string> words, bool closed_output = false) {
    std::vector<std::string> argv{LAUNCHER_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    env.push_back("PATH=/bin:/usr/bin");
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);

    int out_p[2], err_p[2];
    if (pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (closed_output) {
        close(out_p[0]);
        out_p[0] = -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
        dup2(null_fd, 0);
        dup2(out_p[1], 1);
        dup2(err_p[1], 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    close(null_fd);
    close(out_p[1]);
    close(err_p[1]);

    result r;
    r.status = ts::collect_and_reap(pid, out_p[0], err_p[0], r.out, r.err);
    return r;
}

bool exited_with(int st, int code) {
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code;
}

// The warning about the working directory waits in the launcher's output buffer when the
// child is forked; the child, failing to execute, ends through the same buffered stream. The
// warning must reach the pipe once, not once more through the child's copy of the buffer.
TEST(LauncherStreams, WarningBufferedBeforeTheStartIsWrittenOnce) {
    std::string dir_template = (fs::temp_directory_path() / "launcher-streams-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    const fs::path dir = dir_template;
    // Executable by its mode, so the lookup finds it, but no program the system can run.
    const fs::path not_a_program = dir / "not-a-program";
    std::ofstream(not_a_program) << "neither a script nor a binary\n";
    ASSERT_EQ(chmod(not_a_program.c_str(), 0755), 0);

    result r = run_launcher({"CD", "/no/such/directory", "--", "--", not_a_program.string()});
    fs::remove_all(dir);

    EXPECT_EQ(count(r.out, "Warning: Failed to change working directory"), 1u) << r.out;
    // The child's own failure came through its terminal, and its status is the launcher's.
    EXPECT_THAT(r.out, HasSubstr("Failed to launch the program: execve"));
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status << "\nout: " << r.out << "\nerr: " << r.err;
}

// A relay that cannot write the child's output: the launcher's standard output is a pipe
// that nobody reads. Its message line goes to that same closed pipe; the report on standard
// error and the status remain.
TEST(LauncherStreams, FailedRelayReportsOnStandardErrorWithStatusOne) {
    result r = run_launcher({"/bin/sh", "-c", "while :; do echo hi; sleep 0.05; done"}, true);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status << "\nerr: " << r.err;
    EXPECT_THAT(r.err, HasSubstr("std::system_error: write: Broken pipe\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Failed to launch")));
}

}  // namespace
