// The one-shot runner: starts a command, answers its prompts from a table of patterns and
// responses until its output ends, and returns what it wrote.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "didorar_udazar/patterns.hpp"
#include "didorar_udazar/spawn.hpp"
#include "didorar_udazar/utilities.hpp"

namespace didorar_udazar {

struct run_state;

// What a callback returns: nothing or false goes on, true ends the run, a string is sent.
using callback_value = std::variant<std::monostate, bool, std::string>;
using run_callback = std::function<callback_value(run_state&)>;
// A response: a string to send, or a callback. An empty callback is refused when its pattern
// matches.
using response = std::variant<std::string, run_callback>;
// The table of patterns and responses, in order.
using run_events = std::vector<std::pair<pattern, response>>;

// What a callback sees. The run's own objects are reached through pointers, so changes to
// them are seen by the rest of the run; the other values are copies.
struct run_state {
    std::string command;
    std::optional<double> timeout;
    bool withexitstatus = false;
    const std::optional<run_events>* events = nullptr;
    const std::any* extra_args = nullptr;
    std::ostream* logfile = nullptr;
    std::optional<std::string> cwd;
    std::optional<environment> env;
    spawn* child = nullptr;
    std::optional<std::vector<pattern>>* patterns = nullptr;
    std::optional<std::vector<response>>* responses = nullptr;
    std::vector<std::string>* child_result_list = nullptr;
    int event_count = 0;
    int index = -1;
    // Absent until a callback of this run has returned once.
    std::optional<callback_value> callback_result;
};

// With the EOF marker among the patterns, a wait after the output has ended finds the end
// again at once; the run then ends instead of answering that end over and over.
//
// The output, and the exit status when it was asked for (the child is then closed first).
struct run_result {
    std::string output;
    std::optional<int> exitstatus;
};

run_result run(const std::string& command, std::optional<double> timeout = -1,
               bool withexitstatus = false, std::optional<run_events> events = std::nullopt,
               std::any extra_args = {}, std::ostream* logfile = nullptr,
               std::optional<std::string> cwd = std::nullopt,
               std::optional<environment> env = std::nullopt);

}  // namespace didorar_udazar
