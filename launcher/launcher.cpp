#include "launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>
#include <memory>

#include "didorar_udazar/didorar_udazar.hpp"

namespace launcher {

namespace du = didorar_udazar;

std::optional<std::pair<std::string, std::string>> parse_assignment(const std::string& word) {
    // "$" also matches before a final line feed, which is then no part of the value.
    static const du::regex assignment("^([^=]+)=(.*)$");
    std::optional<du::match_result> m = assignment.search(word, 0);
    if (!m) return std::nullopt;
    return std::make_pair(m->group(1), m->group(2));
}

command_line parse(const std::vector<std::string>& words) {
    enum class state { initial, cd, env, cmd };
    command_line out;
    state st = state::initial;
    for (const std::string& arg : words) {
        switch (st) {
            case state::initial:
                if (arg == "CD") {
                    st = state::cd;
                } else if (arg == "ENV") {
                    st = state::env;
                } else if (arg == "--") {
                    st = state::cmd;
                } else {
                    out.cmdline = {arg};
                    st = state::cmd;
                }
                break;
            case state::cd:
                if (arg == "--")
                    st = state::initial;
                else
                    out.cdto.push_back(arg);
                break;
            case state::env:
                if (arg == "--") {
                    st = state::initial;
                } else if (auto a = parse_assignment(arg)) {
                    out.env.set(a->first, std::move(a->second));
                }
                break;
            case state::cmd:
                out.cmdline.push_back(arg);
                break;
        }
    }
    return out;
}

void report_failure(const std::exception& e, std::ostream& err) {
    std::string trace;
    if (const auto* z = dynamic_cast<const du::ExceptionZazadiv*>(&e)) trace = z->get_trace();
    if (!trace.empty()) err << "Call stack, outermost first:\n" << trace;
    err << du::failure_kind(e) << ": " << e.what() << "\n";
    err.flush();
}

namespace {

// Gives each of the standard descriptors that is closed /dev/null, so that none of the files
// opened later (the child's master above all) takes its number. False when one stays closed.
bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: fd itself, since those below it are open.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

int start_and_relay(const command_line& cl, std::ostream& out) {
    const std::string& cmd = cl.cmdline.front();
    std::vector<std::string> args(cl.cmdline.begin() + 1, cl.cmdline.end());
    std::string cwd;
    for (std::size_t i = 0; i < cl.cdto.size(); ++i) cwd += (i ? " " : "") + cl.cdto[i];

    std::unique_ptr<du::spawn> launch;
    try {
        launch =
            std::make_unique<du::spawn>(cmd, args, 30, 2000, std::nullopt, nullptr, cwd, cl.env);
    } catch (const std::exception& e) {
        out << "Failed to launch the program: " << e.what() << "\n";
        out.flush();
        throw;
    }
    // A closed output pipe is then a failure of the relay, not a death that leaves the
    // terminal raw. The child already runs with the usual disposition.
    ::signal(SIGPIPE, SIG_IGN);

    try {
        launch->interact();
    } catch (const std::exception& e) {
        out << "Failed to run the program: " << e.what() << "\n";
        out.flush();
        throw;
    }
    std::optional<int> st = launch->exitstatus;
    int status = st && *st != 0 ? *st : 0;
    // Closing ends a child that the escape byte left running. An ended child is collected
    // already, so its close needs no pause.
    if (launch->terminated) launch->delayafterclose = 0;
    launch.reset();
    return status;
}

}  // namespace

int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    try {
        if (words.empty()) {
            out << "No program specified\n";
            out.flush();
            return 1;
        }
        command_line cl = parse(words);
        if (cl.cmdline.empty()) {
            out << "No program to run!\n";
            out.flush();
            return 1;
        }
        return start_and_relay(cl, out);
    } catch (const std::exception& e) {
        report_failure(e, err);
        return 1;
    }
}

int main(int argc, char** argv) {
    if (!open_standard_descriptors()) return 1;
    // An inherited ignored SIGCHLD would make the child's end uncollectable.
    ::signal(SIGCHLD, SIG_DFL);
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = run(words, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

}  // namespace launcher
