// The state text of a spawn.
#include <charconv>
#include <locale>
#include <sstream>

#include "didorar_udazar/didorar_udazar.hpp"

namespace didorar_udazar {

namespace {

// Renders a spawn as labelled lines of text for reading after a failure. spawn::str() writes the
// labels itself and passes most fields to a text_form bound to the same stream, whose overloads
// choose the wording by type. An optional or a searcher variant is unwrapped first and what it
// holds is then written. Nothing reaches the caller's stream until operator<< inserts the finished
// string.
struct text_form {
    std::ostream& os;
    void operator()(const std::string& s) const { os << s; }
    // Seconds: the shortest decimal that reads back as the same value, free of any locale.
    void operator()(double d) const {
        // The shortest form of a double takes at most 24 characters, such as
        // -2.2250738585072014e-308, so 64 cannot run out. to_chars writes no terminator, hence the
        // explicit length below.
        char text[64];
        const char* end = std::to_chars(text, text + sizeof text, d).ptr;
        os.write(text, end - text);
    }
    void operator()(bool b) const { os << (b ? "true" : "false"); }
    void operator()(std::ostream* log) const {
        if (log)
            os << "<log stream at " << static_cast<const void*>(log) << ">";
        else
            os << "absent";
    }
    template <typename T>
    void operator()(const std::optional<T>& v) const {
        // Calling the functor again resolves the overload on the held type, so an optional<bool>
        // holding false prints "false" and not 0.
        if (v)
            (*this)(*v);
        else
            os << "absent";
    }
    void operator()(const std::vector<std::string>& v) const {
        os << "[";
        for (std::size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << '"' << v[i] << '"';
        os << "]";
    }
    void operator()(const any_searcher& s) const {
        std::visit([&](const auto& x) { os << x.str(); }, s);
    }
    // Takes the types without an overload of their own; an int lands here because an exact
    // template match beats the conversion to double.
    template <typename T>
    void operator()(const T& v) const {
        os << v;
    }
};

std::string last_100(const std::string& s) {
    return s.size() > 100 ? s.substr(s.size() - 100) : s;
}

}  // namespace

std::string spawn::str() const {
    // The text is for people reading a failure: the program's own locale has no say in it.
    std::ostringstream os;
    os.imbue(std::locale::classic());
    text_form f{os};
    os << "didorar_udazar::spawn object at " << static_cast<const void*>(this) << "\n";
    os << "version: " << version << " (" << revision << ")\n";
    // The commas only sequence the three steps: label, then value written through f into the same
    // os, then newline.
    os << "command: ", f(command), os << "\n";
    os << "args: ", f(args), os << "\n";
    os << "searcher: ", f(searcher), os << "\n";
    os << "buffer (last 100 chars): " << last_100(buffer) << "\n";
    // Rendered into a stream of its own so that the result, whatever its type, can be cut to its
    // last 100 bytes.
    std::ostringstream b;
    b.imbue(std::locale::classic());
    text_form{b}(before);
    os << "before (last 100 chars): " << last_100(b.str()) << "\n";
    os << "after: ", f(after), os << "\n";
    os << "match: ", f(match), os << "\n";
    os << "match_index: ", f(match_index), os << "\n";
    os << "exitstatus: ", f(exitstatus), os << "\n";
    os << "flag_eof: ", f(flag_eof), os << "\n";
    os << "pid: ", f(pid), os << "\n";
    os << "child_fd: " << child_fd << "\n";
    os << "closed: ", f(closed), os << "\n";
    os << "timeout: ", f(timeout), os << "\n";
    os << "delimiter: ", f(delimiter), os << "\n";
    os << "logfile: ", f(logfile), os << "\n";
    os << "logfile_read: ", f(logfile_read), os << "\n";
    os << "logfile_send: ", f(logfile_send), os << "\n";
    os << "maxread: " << maxread << "\n";
    os << "ignorecase: ", f(ignorecase), os << "\n";
    os << "searchwindowsize: ", f(searchwindowsize), os << "\n";
    os << "delaybeforesend: ", f(delaybeforesend), os << "\n";
    os << "delayafterclose: ", f(delayafterclose), os << "\n";
    os << "delayafterterminate: ", f(delayafterterminate);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const spawn& s) {
    return os << s.str();
}

}  // namespace didorar_udazar
