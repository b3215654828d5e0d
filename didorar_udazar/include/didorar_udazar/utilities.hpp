// Command-line utilities: the program lookup, the command-line splitter and the ordered
// environment mapping that a child receives.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace didorar_udazar {

// An ordered mapping from variable name to value. Names are unique: a later assignment of a
// name replaces its value in place, so the first assignment fixes the position.
class environment {
  public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    environment() = default;
    environment(std::initializer_list<value_type> items);

    void set(const std::string& name, std::string value);
    // The value of name, or absent.
    std::optional<std::string> get(const std::string& name) const;

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    // Order is part of the value.
    friend bool operator==(const environment& a, const environment& b) {
        return a.items_ == b.items_;
    }

  private:
    // An open-addressing index beside the ordered list, so that a set does not scan the
    // whole list: a table of slots, a power of two in number and at most half full.
    struct slot {
        std::size_t hash = 0;
        std::size_t held = 0;  // 1 + the position of the name in items_; 0: a free slot
    };
    // The slot that holds name, or the free one where it belongs.
    std::size_t slot_of(const std::string& name, std::size_t hash) const;
    void grow();

    std::vector<value_type> items_;
    std::vector<slot> slots_;
};

// The path under which filename can be executed, searched on this process's own PATH
// ("/bin:/usr/bin" when it is unset or empty), or absent. Only a regular file (or a link to
// one) that passes the execute test counts; a directory never does. The path is returned as
// built: it is relative when it came from a relative or empty entry of PATH.
std::optional<std::string> which(const std::string& filename);

// The arguments of a command line: blanks separate, single and double quotes group (with no
// escape inside them), a backslash outside quotes takes the next character literally.
// Blanks before the first and after the last argument add nothing, so a line of blanks gives
// no argument; a quoted empty argument ('' or "") is kept wherever it stands. The line is
// read as UTF-8; a byte that is not part of valid UTF-8 counts as a character of its own.
// Never fails.
std::vector<std::string> split_command_line(const std::string& command_line);

}  // namespace didorar_udazar
