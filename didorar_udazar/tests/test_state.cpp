// The state text of a spawn: its fixed lines, the shortened buffer lines, the searcher
// listing after a wait, and its stability.
#include <gtest/gtest.h>

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "didorar_udazar/didorar_udazar.hpp"

namespace dz = didorar_udazar;
using plist = std::vector<dz::pattern>;

namespace {

// Splits at every line feed and keeps empty pieces: n line feeds give n + 1 strings, and an empty
// text gives one empty string. A line feed at the end of the text would therefore add an empty
// last entry, which the exact line counts in the tests would catch.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t lf = text.find('\n', from);
        // On the last piece lf is npos, so the count is far larger than what is left, and substr
        // cuts it to the end of the text.
        out.push_back(text.substr(from, lf - from));
        if (lf == std::string::npos) return out;
        from = lf + 1;
    }
}

// The order matters: entry i belongs at line index i + 1, after the identity line, so 25 labels go
// with the 26 lines of a text without a searcher listing. Each listing entry pushes the labels
// from the buffer line on down by one.
const std::vector<std::string> labels = {
    "version: ",
    "command: ",
    "args: ",
    "searcher: ",
    "buffer (last 100 chars): ",
    "before (last 100 chars): ",
    "after: ",
    "match: ",
    "match_index: ",
    "exitstatus: ",
    "flag_eof: ",
    "pid: ",
    "child_fd: ",
    "closed: ",
    "timeout: ",
    "delimiter: ",
    "logfile: ",
    "logfile_read: ",
    "logfile_send: ",
    "maxread: ",
    "ignorecase: ",
    "searchwindowsize: ",
    "delaybeforesend: ",
    "delayafterclose: ",
    "delayafterterminate: ",
};

// The line that carries label, from a text whose line 5 may span several lines.
std::string line_with(const std::string& text, const std::string& label) {
    // The colon and blank that end a label keep "match: " from hitting the match_index line and
    // "logfile: " from hitting logfile_read. The first line that fits wins.
    for (const std::string& line : lines_of(text))
        if (line.rfind(label, 0) == 0) return line;
    // ADD_FAILURE does not end the test: the caller goes on with an empty string, and its own
    // comparison then fails as well.
    ADD_FAILURE() << "no line " << label << " in\n" << text;
    return {};
}

// Built from the library's own constants, so the expected text follows a new revision.
// UnstartedObject pins the 2.4 separately.
std::string version_line() {
    return "version: " + std::string(dz::version) + " (" + std::string(dz::revision) + ")";
}

// With position 0, rfind can only match at the very start, so it does not search the rest of the
// string.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST(StateText, UnstartedObject) {
    dz::spawn s(std::nullopt);
    const std::string text = s.str();
    // Everything below the identity line, compared as a whole, so a missing, extra or reordered
    // field fails. The identity line holds an address that changes between runs, so only its
    // prefix is tested.
    const std::vector<std::string> expected_tail = {
        version_line(),
        "command: absent",
        "args: absent",
        "searcher: absent",
        "buffer (last 100 chars): ",
        "before (last 100 chars): absent",
        "after: absent",
        "match: absent",
        "match_index: absent",
        "exitstatus: absent",
        "flag_eof: false",
        "pid: absent",
        "child_fd: -1",
        "closed: true",
        "timeout: 30",
        "delimiter: <EOF marker>",
        "logfile: absent",
        "logfile_read: absent",
        "logfile_send: absent",
        "maxread: 2000",
        "ignorecase: false",
        "searchwindowsize: absent",
        "delaybeforesend: 0.05",
        "delayafterclose: 0.1",
        "delayafterterminate: 0.1",
    };
    const auto lines = lines_of(text);
    // A fatal check, because lines[0] and lines.begin() + 1 below need these entries to exist.
    ASSERT_EQ(lines.size(), 26u) << text;
    EXPECT_TRUE(starts_with(lines[0], "didorar_udazar::spawn object at 0x")) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected_tail);
    EXPECT_TRUE(starts_with(version_line(), "version: 2.4 ("));
}

TEST(StateText, StartedObject) {
    dz::spawn s("/bin/cat", {"-u"});
    // Stops the test before *s.pid is read further down, which would be undefined for an empty
    // optional.
    ASSERT_TRUE(s.pid.has_value());
    const std::string text = s.str();
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 26u) << text;
    EXPECT_TRUE(starts_with(lines[0], "didorar_udazar::spawn object at 0x")) << lines[0];
    // The index is off by one because of the identity line, and the failure message counts lines
    // from 1, hence i + 2.
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_TRUE(starts_with(lines[i + 1], labels[i]))
            << "line " << i + 2 << ": " << lines[i + 1];
    EXPECT_EQ(lines[2], "command: /bin/cat");
    // The program itself comes first in args, ahead of the argument passed in, and each entry is
    // quoted.
    EXPECT_EQ(lines[3], "args: [\"/bin/cat\", \"-u\"]");
    EXPECT_EQ(lines[4], "searcher: absent");
    EXPECT_EQ(lines[12], "pid: " + std::to_string(*s.pid));
    EXPECT_EQ(lines[13], "child_fd: " + std::to_string(s.child_fd));
    EXPECT_EQ(lines[14], "closed: false");
    EXPECT_EQ(lines[11], "flag_eof: false");
    EXPECT_EQ(lines[10], "exitstatus: absent");
    s.close(true);
}

// The words for true, false and absent, and the values that the constructor passes through.
TEST(StateText, ConstructorValuesAndWords) {
    // Declared before the spawn, which is given its address, so that the log is destroyed after
    // it.
    std::ostringstream log;
    // No timeout, maxread 17, searchwindowsize 7 and a log. The distinct numbers would show two
    // arguments put in each other's place.
    dz::spawn s(std::nullopt, {}, std::nullopt, 17, 7, &log);
    s.ignorecase = true;
    s.match_index = 3;
    s.exitstatus = 0;
    s.before = std::string();
    const std::string text = s.str();
    ASSERT_EQ(lines_of(text).size(), 26u) << text;
    EXPECT_EQ(line_with(text, "timeout: "), "timeout: absent");
    EXPECT_EQ(line_with(text, "maxread: "), "maxread: 17");
    EXPECT_EQ(line_with(text, "searchwindowsize: "), "searchwindowsize: 7");
    EXPECT_EQ(line_with(text, "ignorecase: "), "ignorecase: true");
    EXPECT_EQ(line_with(text, "match_index: "), "match_index: 3");
    EXPECT_EQ(line_with(text, "exitstatus: "), "exitstatus: 0");
    // An empty before differs from an absent one.
    EXPECT_EQ(line_with(text, "before (last 100 chars): "), "before (last 100 chars): ");
    // A log object is named, not shown as absent; the other two stay absent.
    const std::string logline = line_with(text, "logfile: ");
    // The text shown for a log object is not fixed here, so the test asks only that something
    // other than "absent" follows the label.
    EXPECT_NE(logline, "logfile: absent");
    EXPECT_GT(logline.size(), std::string("logfile: ").size());
    EXPECT_EQ(line_with(text, "logfile_read: "), "logfile_read: absent");
    EXPECT_EQ(line_with(text, "logfile_send: "), "logfile_send: absent");
}

TEST(StateText, BufferAndBeforeShowTheirLast100) {
    std::string text250;
    // The letters run in a cycle of 26, so a tail cut one place off starts with another letter.
    // Index 150, where the last 100 begin, holds 'u', and index 149 holds 't'.
    for (int i = 0; i < 250; ++i) text250 += static_cast<char>('a' + i % 26);
    // The sizes sit on both sides of the limit: 99 and 100 are shown whole, while 101 loses just
    // its first character.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{99}, std::size_t{100}, std::size_t{101}, std::size_t{250}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Takes the end of the 250 letters, so for size 101 the value starts with 't' and the
        // expected tail with 'u'.
        const std::string value = text250.substr(250 - size);
        const std::string tail = size > 100 ? value.substr(size - 100) : value;
        dz::spawn s(std::nullopt);
        s.buffer = value;
        s.before = value;
        const std::string text = s.str();
        ASSERT_EQ(lines_of(text).size(), 26u);
        EXPECT_EQ(line_with(text, "buffer (last 100 chars): "), "buffer (last 100 chars): " + tail);
        EXPECT_EQ(line_with(text, "before (last 100 chars): "), "before (last 100 chars): " + tail);
    }
}

TEST(StateText, AfterAndMatchNeverShortened) {
    dz::spawn s(std::nullopt);
    // Well over the 100 characters that the buffer and before lines keep, so a cut applied to
    // after or match would show.
    const std::string long_text(250, 'q');
    s.after = long_text;
    s.match = long_text;
    std::string text = s.str();
    EXPECT_EQ(line_with(text, "after: "), "after: " + long_text);
    EXPECT_EQ(line_with(text, "match: "), "match: " + long_text);

    // The same two fields can hold a marker in place of text, and it is then printed by name in
    // angle brackets.
    s.after = dz::eof_marker;
    s.match = dz::timeout_marker;
    text = s.str();
    EXPECT_EQ(line_with(text, "after: "), "after: <EOF marker>");
    EXPECT_EQ(line_with(text, "match: "), "match: <TIMEOUT marker>");
}

TEST(StateText, NoTrailingLineFeedAndStable) {
    dz::spawn s(std::nullopt);
    const std::string first = s.str();
    // Must be fatal, since back() on an empty string is undefined.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.back(), '\n');
    // Making the text must not change the object, and the stream operator below has to write
    // exactly the same characters.
    EXPECT_EQ(s.str(), first);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), first);
}

TEST(StateText, DistinctObjectsDistinctFirstLine) {
    // Both objects are alive at once, which guarantees different addresses. If one were destroyed
    // before the other was made, its address could be used again.
    dz::spawn a(std::nullopt);
    dz::spawn b(std::nullopt);
    const std::string la = lines_of(a.str())[0];
    const std::string lb = lines_of(b.str())[0];
    EXPECT_NE(la, lb);
    EXPECT_TRUE(starts_with(la, "didorar_udazar::spawn object at 0x")) << la;
    EXPECT_TRUE(starts_with(lb, "didorar_udazar::spawn object at 0x")) << lb;
}

// A child that writes one piece without a line break and ends, so every field is one line.
const std::vector<std::string> print_abc123 = {"-c", "printf abc123"};

TEST(StateText, AfterExactWait) {
    dz::spawn s("/bin/sh", print_abc123, 10);
    // The child's abc123 is split by the match: "abc" becomes before, "123" becomes after, and
    // nothing is left in the buffer. An early end or a timeout would return 1 or 2 and fail here.
    ASSERT_EQ(s.expect_exact(plist{std::string("123"), dz::eof_marker, dz::timeout_marker}), 0);
    const std::string text = s.str();
    const auto lines = lines_of(text);
    // The searcher's listing adds one line per entry and marker.
    ASSERT_EQ(lines.size(), 29u) << text;
    // The three entries add three lines, so the buffer line moves from index 5 to 8 and
    // match_index from 9 to 12.
    EXPECT_EQ(lines[4], "searcher: searcher_string:");
    EXPECT_EQ(lines[5], "    0: \"123\"");
    EXPECT_EQ(lines[6], "    1: EOF");
    EXPECT_EQ(lines[7], "    2: TIMEOUT");
    EXPECT_EQ(lines[8], "buffer (last 100 chars): ");
    EXPECT_EQ(lines[9], "before (last 100 chars): abc");
    EXPECT_EQ(lines[10], "after: 123");
    EXPECT_EQ(lines[11], "match: 123");
    EXPECT_EQ(lines[12], "match_index: 0");
    EXPECT_EQ(s.str(), text);

    // Then the end of the output, through the expression searcher.
    ASSERT_EQ(s.expect(plist{dz::eof_marker}), 0);
    const std::string at_eof = s.str();
    // One entry in the list, so 26 + 1 lines.
    EXPECT_EQ(lines_of(at_eof).size(), 27u) << at_eof;
    // The line feeds at both ends make this match whole lines, and show that the buffer line
    // follows the listing directly and is empty.
    EXPECT_NE(at_eof.find("\nsearcher: searcher_re:\n    0: EOF\nbuffer (last 100 chars): \n"),
              std::string::npos)
        << at_eof;
    EXPECT_EQ(line_with(at_eof, "after: "), "after: <EOF marker>");
    EXPECT_EQ(line_with(at_eof, "match: "), "match: <EOF marker>");
    EXPECT_EQ(line_with(at_eof, "flag_eof: "), "flag_eof: true");
    EXPECT_NE(at_eof.back(), '\n');
}

TEST(StateText, AfterRegexWait) {
    dz::spawn s("/bin/sh", print_abc123, 10);
    ASSERT_EQ(s.expect(plist{std::string("[0-9]+")}), 0);
    const std::string text = s.str();
    EXPECT_EQ(lines_of(text).size(), 27u) << text;
    EXPECT_NE(text.find("\nsearcher: searcher_re:\n    0: re.compile(\"[0-9]+\")\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(line_with(text, "after: "), "after: 123");
    EXPECT_EQ(line_with(text, "match: "), "match: <match 3 to 6: \"123\">");
}

TEST(StateText, AfterTimeout) {
    dz::spawn s("/bin/cat");
    // cat is sent no input and so never writes the wanted text. The wait runs out after 0.2
    // seconds and returns 1, the place of the timeout marker in the list.
    ASSERT_EQ(s.expect_exact(plist{std::string("never"), dz::timeout_marker}, 0.2), 1);
    const std::string text = s.str();
    EXPECT_EQ(lines_of(text).size(), 28u) << text;
    EXPECT_NE(text.find("\nsearcher: searcher_string:\n    0: \"never\"\n    1: TIMEOUT\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(line_with(text, "after: "), "after: <TIMEOUT marker>");
    EXPECT_EQ(line_with(text, "match: "), "match: <TIMEOUT marker>");
    EXPECT_EQ(line_with(text, "match_index: "), "match_index: 1");
    s.close(true);
}

// A wait that fails at the end of the output carries the state text of that moment.
TEST(StateText, CarriedByEndOfOutputFailure) {
    dz::spawn s("/bin/sh", print_abc123, 10);
    try {
        // No end marker is in the pattern, so the end of the output is thrown as an exception
        // instead of returned as an index.
        s.expect_exact(std::string("never"));
        FAIL() << "the wait should end with the end of the output";
    } catch (const dz::EOF_& e) {
        const std::string what = e.what();
        const std::string state = s.str();
        // Guards the subtraction below: the sizes are unsigned, and a message that was too short
        // would wrap round to a huge position.
        ASSERT_GE(what.size(), state.size() + 1);
        // Only the end of the message is compared, so the words before the state text are free to
        // change. The state is read after the throw, so the failure must leave the object as the
        // message describes it.
        EXPECT_EQ(what.substr(what.size() - state.size() - 1), "\n" + state);
        // Nothing matched, so all the output ends up in before.
        EXPECT_NE(state.find("\nbefore (last 100 chars): abc123\n"), std::string::npos) << state;
    }
}

// A listing that cannot be made fails the state text.
TEST(StateText, FailingListingPassesThrough) {
    dz::spawn s(std::nullopt);
    // Building the searcher from a plain string succeeds, and only listing it throws. In
    // AfterRegexWait, expect takes a plain string and its listing shows a compiled expression.
    s.searcher = dz::searcher_re(plist{std::string("not compiled")});
    EXPECT_THROW(s.str(), std::invalid_argument);
}

// Every digit its own group, with marks of its own, so any number printed through the locale
// shows it.
struct numpunct_with_grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    // One character of value 1, not the digit '1': groups of one digit, and the last size given
    // repeats for the rest of the number.
    std::string do_grouping() const override { return "\1"; }
    char do_decimal_point() const override { return ','; }
};

// Installs a grouping locale as the program's global one, and gives the old one back.
struct grouping_locale {
    // Initializing this member is what installs the locale: global() returns the one it replaces.
    // The new locale owns the facet and deletes it, so there is no delete here.
    std::locale old =
        std::locale::global(std::locale(std::locale::classic(), new numpunct_with_grouping));
    // Runs however the scope is left, so later tests do not inherit the grouping locale.
    ~grouping_locale() { std::locale::global(old); }
};

TEST(StateText, ClassicNumbersUnderAGroupingGlobalLocale) {
    // Every number has enough digits, or a decimal point, for the locale to alter it: 1234.5 would
    // come out as 1'2'3'4,5.
    dz::spawn s(std::nullopt, {}, 1234.5, 20000, 12345);
    s.match_index = 1000;
    s.exitstatus = 255;
    s.pid = 123456;
    s.child_fd = 1023;
    s.delaybeforesend = 0.25;
    std::ostringstream log;
    s.logfile = &log;
    plist many;
    // p0 to p11 put the end marker at index 12, so the listing has two-digit indexes that grouping
    // would turn into 1'1 and 1'2.
    for (int i = 0; i < 12; ++i) many.push_back(std::string("p") + std::to_string(i));
    many.push_back(dz::eof_marker);
    s.searcher = dz::searcher_string(many);
    plist many_re;
    for (int i = 0; i < 11; ++i) many_re.push_back(dz::regex("r" + std::to_string(i)));
    many_re.push_back(dz::timeout_marker);

    std::string probe, text, listing;
    {
        grouping_locale guard;
        // A stream takes the global locale when it is constructed, so this one has to come after
        // the guard.
        std::ostringstream os;
        os << 2000 << ' ' << 0.5;
        probe = os.str();
        // Only the strings are made inside this scope. The checks come after it, when the old
        // locale is back.
        text = s.str();
        listing = dz::searcher_re(many_re).str();
    }
    // Without this check, the comparisons below would also pass if the locale had never been
    // installed.
    ASSERT_EQ(probe, "2'0'0'0 0,5") << "the locale was not in effect";
    EXPECT_EQ(line_with(text, "timeout: "), "timeout: 1234.5");
    EXPECT_EQ(line_with(text, "maxread: "), "maxread: 20000");
    EXPECT_EQ(line_with(text, "searchwindowsize: "), "searchwindowsize: 12345");
    EXPECT_EQ(line_with(text, "match_index: "), "match_index: 1000");
    EXPECT_EQ(line_with(text, "exitstatus: "), "exitstatus: 255");
    EXPECT_EQ(line_with(text, "pid: "), "pid: 123456");
    EXPECT_EQ(line_with(text, "child_fd: "), "child_fd: 1023");
    EXPECT_EQ(line_with(text, "delaybeforesend: "), "delaybeforesend: 0.25");
    EXPECT_EQ(line_with(text, "delayafterclose: "), "delayafterclose: 0.1");
    // line_with serves for listing entries too, since the label may include the indent and the
    // index.
    EXPECT_EQ(line_with(text, "    11: "), "    11: \"p11\"");
    EXPECT_EQ(line_with(text, "    12: "), "    12: EOF");
    EXPECT_NE(listing.find("\n    10: re.compile(\"r10\")\n    11: TIMEOUT"), std::string::npos)
        << listing;
    // The identity and the log object keep their plain hexadecimal address.
    const auto plain_address = [](const std::string& line, const std::string& tail) {
        // Skips the run of hexadecimal digits after 0x and compares what is left with tail. A
        // grouping mark ends the run early: "0x7'f" leaves "'f", which matches neither tail used
        // below.
        std::size_t at = line.find("0x");
        if (at == std::string::npos) return false;
        std::size_t end = line.find_first_not_of("0123456789abcdef", at + 2);
        return line.substr(end == std::string::npos ? line.size() : end) == tail;
    };
    EXPECT_TRUE(plain_address(lines_of(text)[0], "")) << lines_of(text)[0];
    EXPECT_TRUE(plain_address(line_with(text, "logfile: "), ">")) << line_with(text, "logfile: ");
}

// Times show the shortest decimal that reads back as the same value.
TEST(StateText, TimesInTheirShortestExactForm) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Default stream output with its six significant digits would turn 1234567.891 into
    // 1.23457e+06, while 0.1 + 0.2 needs 17 digits to read back as the same double. Whole numbers
    // carry no decimal point.
    const std::vector<Case> cases = {
        {30, "30"},
        {0.05, "0.05"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {0, "0"},
        {-1, "-1"},
        {1234567.891, "1234567.891"},
        {0.1 + 0.2, "0.30000000000000004"},
        {86400.000001, "86400.000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The timeout goes in through the constructor and the three delays by assignment, so each
        // value is tried in all four time fields. A timeout of -1 is shown as the number and not
        // as absent.
        dz::spawn s(std::nullopt, {}, c.seconds);
        s.delaybeforesend = c.seconds;
        s.delayafterclose = c.seconds;
        s.delayafterterminate = c.seconds;
        const std::string text = s.str();
        const std::string want(c.text);
        EXPECT_EQ(line_with(text, "timeout: "), "timeout: " + want);
        EXPECT_EQ(line_with(text, "delaybeforesend: "), "delaybeforesend: " + want);
        EXPECT_EQ(line_with(text, "delayafterclose: "), "delayafterclose: " + want);
        EXPECT_EQ(line_with(text, "delayafterterminate: "), "delayafterterminate: " + want);
    }
}

}  // namespace
