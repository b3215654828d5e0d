#include "didorar_udazar/run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "internal.hpp"

namespace didorar_udazar {

namespace {

// The piece an ended wait adds to the output: before, and the matched data when there is one.
std::string piece_of(const spawn& child) {
    std::string piece = child.before.value_or(std::string());
    // after may also hold a marker, which adds no text: before "ab" with a matched "c" gives
    // "abc", but with the EOF marker just "ab".
    if (child.after)
        if (const std::string* a = std::get_if<std::string>(&*child.after)) piece += *a;
    return piece;
}

}  // namespace

run_result run(const std::string& command, std::optional<double> timeout, bool withexitstatus,
               std::optional<run_events> events, std::any extra_args, std::ostream* logfile,
               std::optional<std::string> cwd, std::optional<environment> env) {
    std::optional<double> object_timeout = 30;
    if (!(timeout && *timeout == -1)) object_timeout = timeout;
    spawn child(command, {}, object_timeout, 2000, std::nullopt, logfile, cwd, env);

    std::optional<std::vector<pattern>> patterns;
    std::optional<std::vector<response>> responses;
    if (events) {
        patterns.emplace();
        responses.emplace();
        for (const auto& [p, r] : *events) {
            patterns->push_back(p);
            responses->push_back(r);
        }
    }
    std::vector<std::string> child_result_list;
    int event_count = 0;
    std::optional<callback_value> last_callback;
    bool output_ended = false;
    // When the latest wait began, and its time-out.
    double wait_began = 0;
    std::optional<double> wait_timeout;

    try {
        for (;;) {
            wait_began = detail::now();
            wait_timeout = child.timeout;
            int index = patterns ? child.expect(*patterns) : child.expect(std::nullopt);
            child_result_list.push_back(piece_of(child));
            bool at_end = child.after && std::holds_alternative<eof_marker_t>(*child.after);
            if (at_end && output_ended) break;
            output_ended = output_ended || at_end;
            if (!responses || index < 0 || static_cast<std::size_t>(index) >= responses->size())
                throw std::out_of_range("list index out of range");
            response r = (*responses)[static_cast<std::size_t>(index)];
            if (const std::string* s = std::get_if<std::string>(&r)) {
                child.send(*s);
            } else {
                const run_callback& cb = std::get<run_callback>(r);
                if (!cb)
                    throw std::invalid_argument("The callback must be a string or function type.");
                run_state state{command,     timeout,     withexitstatus,
                                &events,     &extra_args, logfile,
                                cwd,         env,         &child,
                                &patterns,   &responses,  &child_result_list,
                                event_count, index,       last_callback};
                callback_value result = cb(state);
                last_callback = result;
                std::cout.flush();
                std::fflush(stdout);
                if (const std::string* s = std::get_if<std::string>(&result))
                    child.send(*s);
                else if (const bool* b = std::get_if<bool>(&result); b && *b)
                    break;
            }
            ++event_count;
        }
    } catch (const EOF_&) {
        child_result_list.push_back(child.before.value_or(std::string()));
    } catch (const TIMEOUT&) {
        child_result_list.push_back(child.before.value_or(std::string()));
    }

    run_result out;
    for (const auto& piece : child_result_list) out.output += piece;
    if (withexitstatus) {
        // A child that let go of its terminal may still be on its way to its exit status, and
        // close() would end it: it gets what is left of the time-out of the wait that met the
        // end of the output.
        if (child.eof() && !child.terminated)
            detail::await_end(*child.pid,
                              wait_timeout ? std::optional<double>(std::max(
                                                 0.0, wait_began + *wait_timeout - detail::now()))
                                           : std::nullopt);
        child.close();
        out.exitstatus = child.exitstatus;
    }
    return out;
}

}  // namespace didorar_udazar
