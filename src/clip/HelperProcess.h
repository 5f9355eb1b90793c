#pragma once

// What the helper programs share about being a process the app starts: their command
// line, blocking pipe reads and writes, and the priority and thread count they run at.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace helperprocess {

struct Options {
    std::string command;
    std::map<std::string, std::string> values;
    bool has(const std::string &k) const { return values.count(k) != 0; }
    std::string get(const std::string &k) const { return has(k) ? values.at(k) : std::string(); }
};

// `program --a value --flag ...`: the first word is the command; options in `flags` take no
// value. Ends the program with a message naming `program` on a malformed line.
Options parse(const char *program, int argc, char **argv, const std::set<std::string> &flags = {});

// `text` as a whole number in [min, max], written with digits only; nothing for anything else
// ("1e3", "8 heads", "", an overflow), which std::stoll would read in part.
std::optional<int64_t> wholeNumber(const std::string &text, int64_t min, int64_t max);

// Whole reads and writes on the standard streams, retried on EINTR; false when the pipe ends.
bool readAll(void *buffer, size_t n);
bool writeAll(const void *buffer, size_t n);

// Lowers the priority (--nice N) before torch starts its worker threads, which take the
// priority of the thread that starts them, and sets the thread count (--threads N,
// default 4): a helper doing background work yields the cores to one that answers a
// person waiting.
void setUp(const char *program, const Options &o);

} // namespace helperprocess
