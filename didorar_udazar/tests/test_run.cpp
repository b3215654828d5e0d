// The one-shot run: output collection, answers to prompts, callbacks and the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"
#include "spawn_support.hpp"

namespace dz = didorar_udazar;
using clock_type = std::chrono::steady_clock;

namespace {

using test_support::since;

// A command line that runs script under /bin/sh; script must not hold single quotes.
std::string sh(const std::string& script) {
    return "/bin/sh -c '" + script + "'";
}

// The order of the list matters: an entry's position is the index that a callback finds in its
// run_state.
dz::run_events events(std::vector<std::pair<dz::pattern, dz::response>> list) {
    return list;
}

dz::response answer(std::string s) {
    return dz::response(std::move(s));
}

// Given {}, this builds a response around an empty callback, which the test of refused callbacks
// relies on.
dz::response callback(dz::run_callback cb) {
    return dz::response(std::move(cb));
}

}  // namespace

TEST(Run, WithoutEventsCollectsAllOutput) {
    const std::string cmd = sh("echo hello; sleep 0.1; printf world");
    // The pause splits the output into two pieces, and both must be collected. The terminal turns
    // the newline of echo into "\r\n", while printf adds none after "world".
    EXPECT_EQ(dz::run(cmd).output, "hello\r\nworld");
    EXPECT_EQ(dz::run(cmd, -1, false, dz::run_events{}).output, "hello\r\nworld");
    // Without a request for it, the exit status stays absent even though the command ended
    // normally.
    EXPECT_FALSE(dz::run(cmd).exitstatus.has_value());
}

TEST(Run, StringResponsesAnswerPromptsInTableOrder) {
    const std::string cmd =
        sh("printf \"user: \"; read u; printf \"pass: \"; read p; echo \"got $u/$p\"");
    // The "pass: " entry stands first although its prompt comes second, so an answer must be
    // picked by the prompt that has appeared and not by working down the table.
    auto r = dz::run(
        cmd, 10, false,
        events({{std::string("pass: "), answer("p1\n")}, {std::string("user: "), answer("u1\n")}}));
    // "u1\r\n" and "p1\r\n" are the terminal's echo of the answers sent, which therefore count as
    // output too.
    EXPECT_EQ(r.output, "user: u1\r\npass: p1\r\ngot u1/p1\r\n");
}

TEST(Run, TimeoutEndsTheRunQuietlyWithTheOutputSoFar) {
    auto t0 = clock_type::now();
    auto r = dz::run(sh("printf start; exec sleep 30"), 0.3);
    double took = since(t0);
    EXPECT_EQ(r.output, "start");
    EXPECT_GE(took, 0.29);
    // The command would sleep for 30 s, so this bound shows that the run did not wait for it to
    // finish.
    EXPECT_LT(took, 10);
}

TEST(Run, TimeoutAppliesToEachWaitNotToTheWholeRun) {
    // Four gaps of 0.5 s, each well inside the 1 s limit, add up to twice it.
    auto t0 = clock_type::now();
    // Each of the first four letters matches an entry and so begins a new wait. The letters come
    // at about 0, 0.5, 1, 1.5 and 2 s; a 1 s limit on the whole run would lose the "e".
    auto r = dz::run(sh("printf a; sleep 0.5; printf b; sleep 0.5; printf c; sleep 0.5; "
                        "printf d; sleep 0.5; printf e"),
                     1, false,
                     events({{std::string("a"), answer("")},
                             {std::string("b"), answer("")},
                             {std::string("c"), answer("")},
                             {std::string("d"), answer("")}}));
    EXPECT_GE(since(t0), 1.99);
    EXPECT_EQ(r.output, "abcde");
}

TEST(Run, TimeoutArgumentReachesTheChildAndTheCallbacks) {
    struct Case {
        std::optional<double> given;
        std::optional<double> child_timeout;
    };
    // The given -1 stands for the default: the child gets 30 s while the state keeps the -1 as
    // passed. An absent value and 2.5 reach both unchanged.
    const std::vector<Case> cases = {{-1, 30}, {std::nullopt, std::nullopt}, {2.5, 2.5}};
    for (const auto& c : cases) {
        std::optional<double> seen_child, seen_state;
        auto r = dz::run(sh("printf x"), c.given, false,
                         events({{std::string("x"), callback([&](dz::run_state& st) {
                                      seen_child = st.child->timeout;
                                      seen_state = st.timeout;
                                      return dz::callback_value{};
                                  })}}));
        EXPECT_EQ(r.output, "x");
        EXPECT_EQ(seen_child, c.child_timeout);
        EXPECT_EQ(seen_state, c.given);
    }
}

TEST(Run, CallbackResultsDecideWhatHappensNext) {
    struct Case {
        const char* what;
        dz::callback_value result;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"nothing goes on", dz::callback_value{}, "q? later"},
        {"false goes on", false, "q? later"},
        // Sent, though nothing reaches the child.
        {"an empty string goes on", std::string(), "q? later"},
        // The run ends before the child's later output is read.
        {"true ends the run at once", true, "q? "},
    };
    for (const auto& c : cases) {
        int calls = 0;
        // After "later" the child sleeps on, so the runs that go on end through the 1 s time-out,
        // which keeps the output collected up to then.
        auto r = dz::run(sh("printf \"q? \"; sleep 0.2; printf later; exec sleep 30"), 1, false,
                         events({{std::string("q\\? "), callback([&](dz::run_state&) {
                                      ++calls;
                                      return c.result;
                                  })}}));
        // A result that lets the run go on must not make the same prompt match again.
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(r.output, c.want) << c.what;
    }
}

TEST(Run, CallbackReturningStringHasItSent) {
    auto r = dz::run(sh("printf \"q? \"; read a; echo \"a=$a\""), 10, false,
                     events({{std::string("q\\? "), callback([](dz::run_state&) {
                                  return dz::callback_value{std::string("yes\n")};
                              })}}));
    // The first "yes\r\n" is the echo of the string the callback returned; "a=yes" proves that the
    // child read it.
    EXPECT_EQ(r.output, "q? yes\r\na=yes\r\n");
}

TEST(Run, StateCountsEventsAndCarriesTheLastCallbackResult) {
    struct seen {
        int event_count;
        int index;
        // Absent means that no callback has run yet; a present monostate means that the previous
        // one returned nothing.
        std::optional<dz::callback_value> previous;
        std::string last_piece;
        int extra;
    };
    std::vector<seen> log;
    const std::vector<dz::callback_value> results = {dz::callback_value{}, false, std::string("")};
    auto record = [&](dz::run_state& st) {
        // The last collected piece is the text up to and including the match. "s1" was taken by
        // the string event, so the first callback sees " c1" with its leading space.
        log.push_back({st.event_count, st.index, st.callback_result, st.child_result_list->back(),
                       std::any_cast<int>(*st.extra_args)});
        // The entry was pushed just before, so size() - 1 is this call's number from zero. The
        // output holds three matches for the callback, which keeps the index inside results.
        return results[log.size() - 1];
    };
    auto r = dz::run(
        sh("printf \"s1 c1 c2 c3\""), 10, false,
        events({{std::string("s\\d"), answer("")}, {std::string("c\\d"), callback(record)}}),
        std::any(42));
    EXPECT_EQ(r.output, "s1 c1 c2 c3");
    ASSERT_EQ(log.size(), 3u);
    // "s1" is event 0, so c1, c2 and c3 see the counts 1, 2 and 3.
    for (std::size_t i = 0; i < log.size(); ++i) {
        // The string event before the callbacks counts too.
        EXPECT_EQ(log[i].event_count, static_cast<int>(i) + 1);
        EXPECT_EQ(log[i].index, 1);
        EXPECT_EQ(log[i].last_piece, " c" + std::to_string(i + 1));
        EXPECT_EQ(log[i].extra, 42);
    }
    // The string answer to "s1" leaves no callback result behind.
    EXPECT_FALSE(log[0].previous.has_value());
    ASSERT_TRUE(log[1].previous.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*log[1].previous));
    ASSERT_TRUE(log[2].previous.has_value());
    // The third call sees the false returned by the second, so the value is replaced on each call
    // and not kept from the first.
    EXPECT_EQ(*log[2].previous, dz::callback_value{false});
}

TEST(Run, ArgumentsReachTheChildAndTheState) {
    std::ostringstream log;
    dz::environment env{{"GREETING", "hi there"}, {"PATH", "/bin:/usr/bin"}};
    const std::string cmd = sh("pwd; echo \"$GREETING\"");
    // The fields are copied inside the callback, where the state is at hand. The child pointer is
    // afterwards compared with null and not followed.
    dz::run_state copy;
    auto r =
        dz::run(cmd, 10, false, events({{std::string("hi there"), callback([&](dz::run_state& st) {
                                             copy.command = st.command;
                                             copy.cwd = st.cwd;
                                             copy.env = st.env;
                                             copy.logfile = st.logfile;
                                             copy.withexitstatus = st.withexitstatus;
                                             copy.child = st.child;
                                             return dz::callback_value{};
                                         })}}),
                {}, &log, "/tmp", env);
    // The pwd line shows the directory and the greeting shows the environment. The callback fires
    // on the greeting, so without it the copied fields would stay unset as well.
    EXPECT_EQ(r.output, "/tmp\r\nhi there\r\n");
    // Nothing is sent to the child in this run, so the log must equal the output exactly.
    EXPECT_EQ(log.str(), r.output);
    EXPECT_EQ(copy.command, cmd);
    EXPECT_EQ(copy.cwd, "/tmp");
    EXPECT_EQ(copy.env, env);
    EXPECT_EQ(copy.logfile, &log);
    EXPECT_FALSE(copy.withexitstatus);
    EXPECT_NE(copy.child, nullptr);
}

TEST(Run, ExitStatusOnRequest) {
    auto r = dz::run(sh("echo hi; exit 3"), 10, true);
    EXPECT_EQ(r.output, "hi\r\n");
    EXPECT_EQ(r.exitstatus, 3);
    // A status of 0 must come back as a present value, distinct from the absent one.
    EXPECT_EQ(dz::run(sh("exit 0"), 10, true).exitstatus, 0);
}

TEST(Run, ExitStatusRequestEndsAStillRunningCommand) {
    // The shell reports its own process id, then outlives the time-out.
    auto t0 = clock_type::now();
    // exec replaces the shell and keeps its process id, so the number printed by echo is also that
    // of the sleep.
    auto r = dz::run(sh("echo $$; exec sleep 30"), 0.3, true);
    EXPECT_LT(since(t0), 10);
    // The shortest valid output is one digit and "\r\n". The check keeps stoi from throwing on
    // empty output, and stoi itself stops at the "\r".
    ASSERT_GE(r.output.size(), 3u);
    pid_t pid = std::stoi(r.output);
    // kill() with a pid of 0 would address this test's own process group and succeed, which would
    // make the check below meaningless.
    ASSERT_GT(pid, 0);
    // Ended by a signal: there is no exit status, and the process is gone and reaped.
    EXPECT_FALSE(r.exitstatus.has_value());
    errno = 0;
    // Signal 0 tests for existence without sending anything. A dead child that nobody had
    // collected would still be found, so ESRCH proves that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Run, ExitStatusOfAChildThatOutlivesItsOutput) {
    // The shell reports its own process id and lets go of its terminal, so the output ends
    // while it runs on; for longer than close() takes to end it.
    const std::string detach = "echo $$; exec >/dev/null 2>&1 </dev/null; ";
    struct row {
        const char* name;
        std::string script;
        std::optional<double> timeout;
        std::optional<int> exitstatus;
        // The same bound serves two cases: in the first two rows the child itself takes 2 s, in
        // the last the 2 s time-out must pass before the child is ended.
        double at_least;
    } rows[] = {
        {"ends within the time-out", detach + "sleep 2; exit 3", 10, 3, 1.9},
        {"no time-out", detach + "sleep 2; exit 3", std::nullopt, 3, 1.9},
        // Ended by close() once the time-out has passed: no exit status.
        {"outlives the time-out", detach + "exec sleep 30", 2, std::nullopt, 1.9},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Taken before the run, so that the comparison at the end of the row shows a descriptor
        // the run failed to close.
        const auto fds = test_support::open_fds();
        auto t0 = clock_type::now();
        auto result = dz::run(sh(r.script), r.timeout, true);
        double took = since(t0);
        EXPECT_GE(took, r.at_least);
        EXPECT_LT(took, 15);
        EXPECT_EQ(result.exitstatus, r.exitstatus);
        // The child is gone and collected, and no descriptor is left behind.
        ASSERT_GE(result.output.size(), 3u);
        pid_t pid = std::stoi(result.output);
        ASSERT_GT(pid, 0);
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_EQ(test_support::open_fds(), fds);
    }
}

TEST(Run, TimeoutMarkerCountsBufferedDataTwice) {
    // The first wait times out holding "abc"; the answer lets the child go on, and the next
    // wait starts from the same buffered "abc".
    auto r =
        dz::run(sh("printf abc; read x; printf def"), 0.5, false,
                events({{dz::timeout_marker, answer("go\n")}, {std::string("def"), answer("")}}));
    // The timed-out wait contributes "abc". The next one matches "def" and contributes all that
    // stood before it, the old "abc" and the echoed "go\r\n", and then "def".
    EXPECT_EQ(r.output, "abcabcgo\r\ndef");
}

TEST(Run, EofMarkerResponseRunsOnceAndTheRunEnds) {
    struct Case {
        const char* what;
        bool use_string;
        dz::callback_value result;
    };
    const std::vector<Case> cases = {
        {"string response", true, {}},
        {"callback going on", false, dz::callback_value{}},
        {"callback ending", false, true},
    };
    for (const auto& c : cases) {
        int calls = 0;
        // The string row leaves calls at 0, which is why the count is checked for callbacks alone.
        dz::response resp = c.use_string ? answer("") : callback([&](dz::run_state& st) {
            ++calls;
            EXPECT_TRUE(st.child->after.has_value() &&
                        std::holds_alternative<dz::eof_marker_t>(*st.child->after));
            return c.result;
        });
        auto t0 = clock_type::now();
        auto r = dz::run(sh("echo done"), 5, false, events({{dz::eof_marker, resp}}));
        EXPECT_EQ(r.output, "done\r\n") << c.what;
        // The time-out is 5 s, so a shorter run shows that the end of output finished it.
        EXPECT_LT(since(t0), 5) << c.what;
        if (!c.use_string) {
            EXPECT_EQ(calls, 1) << c.what;
        }
    }
}

TEST(Run, WaitInsideACallbackEndsTheRunWithItsBefore) {
    // The callback waits on the child itself for text that does not come. The resulting end of
    // output leaves the callback as an exception, and the run treats it as its own end: "a" from
    // the match plus " rest" from the child's before.
    auto r = dz::run(sh("printf \"a rest\""), 10, false,
                     events({{std::string("a"), callback([](dz::run_state& st) {
                                  st.child->expect(std::string("NEVER"));
                                  ADD_FAILURE() << "the wait should have met the end";
                                  return dz::callback_value{};
                              })}}));
    EXPECT_EQ(r.output, "a rest");
}

TEST(Run, EmptyCallbackIsRefusedOnlyWhenItsPatternMatches) {
    try {
        // Building the table with an empty callback succeeds; the failure comes when "x" matches
        // and the callback is needed.
        dz::run(sh("printf x"), 10, false, events({{std::string("x"), callback({})}}));
        FAIL() << "an empty callback must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The callback must be a string or function type.");
    }
    // The pattern does not match here, so the run reaches the end of output and the empty callback
    // goes unnoticed.
    auto r = dz::run(sh("printf x"), 10, false, events({{std::string("NEVER"), callback({})}}));
    EXPECT_EQ(r.output, "x");
}

TEST(Run, FailuresOtherThanEndAndTimeoutPassThrough) {
    try {
        dz::run("/nonexistent/program-h7");
        FAIL() << "starting a missing program must fail";
    } catch (const dz::ExceptionZazadiv& e) {
        // The failure must name the program that could not be started.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/program-h7"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(dz::run(sh("printf x"), 10, false,
                         events({{std::string("x"), callback([](dz::run_state&) {
                                      throw std::runtime_error("from the callback");
                                      // Not reached, but it gives the lambda the return type
                                      // callback_value; with the throw alone the deduced type
                                      // would be void.
                                      return dz::callback_value{};
                                  })}})),
                 std::runtime_error);
}
