// The launcher inside a real terminal emulator: a tmux pane on a private server plays the
// user's terminal, and keys arrive the way a user's keyboard sends them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using clock_type = std::chrono::steady_clock;

const std::string launcher_path = LAUNCHER_PATH;

// Gives the first of the usual places that holds an executable tmux, or an empty string, on which
// the tests skip themselves.
std::string find_tmux() {
    for (const char* p : {"/usr/bin/tmux", "/bin/tmux", "/usr/local/bin/tmux"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Runs argv to its end (bounded) and returns its standard output.
std::string capture(const std::vector<std::string>& args, double timeout_s = 10) {
    // execv takes pointers to writable characters, so the words are copied. The copy must stay
    // alive and unchanged while av points into it.
    std::vector<std::string> copy = args;
    std::vector<char*> av;
    for (std::string& s : copy) av.push_back(s.data());
    av.push_back(nullptr);
    int p[2];
    // Close-on-exec keeps both original ends out of the executed program; the duplicate made on
    // descriptor 1 doesn't inherit the flag and stays open.
    if (pipe2(p, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(p[1], 1);
        dup2(null_fd, 2);
        execv(av[0], av.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    // The parent's writing end must go first, or the read below would never see the end of the
    // output.
    close(p[1]);
    // Reading comes before waiting, because a child with more output than the pipe holds would
    // block and never exit.
    std::string out = test_support::read_all(p[0], timeout_s);
    close(p[0]);
    // A child that can't be collected in time is killed and then reaped, so no process or zombie
    // outlives the call.
    if (test_support::wait_for(pid, timeout_s) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return out;
}

// Inside single quotes the shell treats nothing as special except the quote itself, which is
// closed, escaped and reopened: c'd becomes 'c'\''d'.
std::string sh_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that can't be opened reads as an empty string, so callers can't tell it from an empty
// file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private tmux server with one 100x30 pane that runs the launcher between two snapshots of
// its terminal's mode.
class tmux_pane {
  public:
    tmux_pane(const std::string& tmux, const std::vector<std::string>& words) : tmux_(tmux) {
        std::string tmpl = (fs::temp_directory_path() / "launcher-tmux-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        // Process id and clock ticks keep test runs side by side from sharing one server.
        socket_ = "launcher-test-" + std::to_string(getpid()) + "-" +
                  std::to_string(clock_type::now().time_since_epoch().count());
        std::string line = sh_quote(launcher_path);
        for (const std::string& w : words) line += " " + sh_quote(w);
        // The temporary stream closes at the end of this statement, so the script is complete
        // before tmux starts it. The status line must directly follow the launcher, as any command
        // between them would replace $?. The final sleep keeps the pane, and with it the screen,
        // available after the launcher has ended.
        std::ofstream(dir_ / "wrap.sh")
            << "stty -g > " << sh_quote((dir_ / "before").string()) << "\n"
            << line << "\n"
            << "echo $? > " << sh_quote((dir_ / "status").string()) << "\n"
            << "stty -g > " << sh_quote((dir_ / "after").string()) << "\n"
            << "echo wrapper-done\n"
            << "exec sleep 60\n";
        tmux_cmd({"new-session", "-d", "-x", "100", "-y", "30", "-s", "main",
                  "/bin/sh " + sh_quote((dir_ / "wrap.sh").string())});
    }
    // A copy would kill the same server and remove the same directory a second time.
    tmux_pane(const tmux_pane&) = delete;
    tmux_pane& operator=(const tmux_pane&) = delete;
    ~tmux_pane() {
        // The server goes first, so the script isn't left running in a directory that is being
        // removed. The error_code form below keeps a failed removal from throwing out of the
        // destructor.
        tmux_cmd({"kill-server"});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string tmux_cmd(std::vector<std::string> args) {
        // The own socket name keeps these commands away from the user's sessions, and /dev/null as
        // configuration keeps personal settings out of the test.
        args.insert(args.begin(), {tmux_, "-L", socket_, "-f", "/dev/null"});
        return capture(args);
    }
    std::string screen() { return tmux_cmd({"capture-pane", "-p", "-t", "main"}); }
    void keys(const std::vector<std::string>& k) {
        std::vector<std::string> args{"send-keys", "-t", "main"};
        args.insert(args.end(), k.begin(), k.end());
        tmux_cmd(args);
    }
    bool wait_for_screen(const std::string& needle, double timeout_s = 10) {
        auto end = clock_type::now() + std::chrono::duration<double>(timeout_s);
        while (clock_type::now() < end) {
            if (screen().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The local modes of the pane's terminal, read from outside.
    std::optional<tcflag_t> pane_lflag() {
        std::string tty = tmux_cmd({"display-message", "-p", "-t", "main", "#{pane_tty}"});
        while (!tty.empty() && (tty.back() == '\n' || tty.back() == '\r')) tty.pop_back();
        // O_NOCTTY prevents the pane's terminal from becoming the test's controlling terminal.
        int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        termios t{};
        int r = tcgetattr(fd, &t);
        close(fd);
        if (r != 0) return std::nullopt;
        return t.c_lflag;
    }
    bool wait_for_raw(double timeout_s = 10) {
        auto end = clock_type::now() + std::chrono::duration<double>(timeout_s);
        while (clock_type::now() < end) {
            auto l = pane_lflag();
            // All three flags must be off; a mode that can't be read counts as not raw yet and is
            // tried again.
            if (l && !(*l & (ICANON | ECHO | ISIG))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string file(const char* name) { return slurp(dir_ / name); }

  private:
    std::string tmux_;
    std::string socket_;
    fs::path dir_;
};

TEST(LauncherInTmux, ShellRunsTypedCommandsAndPaneModeComesBack) {
    const std::string tmux = find_tmux();
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    tmux_pane pane(tmux, {"ENV", "PATH=/bin:/usr/bin", "TERM=xterm", "PS1=launched-prompt$ ", "--",
                          "/bin/sh"});
    ASSERT_TRUE(pane.wait_for_screen("launched-prompt$")) << pane.screen();
    EXPECT_TRUE(pane.wait_for_raw(5)) << "the pane's terminal should be raw during the relay";

    // The typed line shows up on the screen too, so the awaited text must differ from it: only the
    // shell's evaluation turns $((6*7)) into 42.
    pane.keys({"echo hi-$((6*7))", "Enter"});
    EXPECT_TRUE(pane.wait_for_screen("hi-42")) << pane.screen();
    // The pane is 100x30; the launched program's terminal keeps its own size.
    pane.keys({"stty size; echo env-$TERM-$HOME-end", "Enter"});
    EXPECT_TRUE(pane.wait_for_screen("24 80")) << pane.screen();
    // Nothing between the two hyphens shows that HOME, absent from the ENV section, did not reach
    // the shell.
    EXPECT_TRUE(pane.wait_for_screen("env-xterm--end")) << pane.screen();

    pane.keys({"exit 5", "Enter"});
    // This text is printed after the status and after files are written, so both are complete once
    // it shows.
    ASSERT_TRUE(pane.wait_for_screen("wrapper-done")) << pane.screen();
    EXPECT_EQ(pane.file("status"), "5\n");
    // Without this check two missing snapshots would compare equal as empty strings.
    EXPECT_FALSE(pane.file("before").empty());
    EXPECT_EQ(pane.file("after"), pane.file("before"));
}

TEST(LauncherInTmux, EscapeKeyLeavesRunningProgramWithStatusZero) {
    const std::string tmux = find_tmux();
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    tmux_pane pane(tmux, {"ENV", "--", "/bin/sleep", "30"});
    // Until the terminal is raw, its line editing would hold the key back instead of passing it
    // straight to the launcher.
    ASSERT_TRUE(pane.wait_for_raw()) << pane.screen();

    auto sent = clock_type::now();
    pane.keys({"C-]"});
    ASSERT_TRUE(pane.wait_for_screen("wrapper-done")) << pane.screen();
    // Well below the 30 seconds of the sleep, so the launcher can't have waited for the program to
    // finish.
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - sent).count(), 8.0);
    EXPECT_EQ(pane.file("status"), "0\n");
    EXPECT_FALSE(pane.file("before").empty());
    EXPECT_EQ(pane.file("after"), pane.file("before"));
}

}  // namespace
