/*
 * Helpers shared by the helper programs: command-line parsing, strict number reading, whole-buffer
 * pipe reads and writes, and process setup. setUp reads the "nice" and "threads" values that parse
 * stores.
 */
#include "HelperProcess.h"

#include <torch/torch.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace helperprocess {

std::optional<int64_t> wholeNumber(const std::string &text, int64_t min, int64_t max)
{
    // Eighteen digits stay below 10^18, so the loop cannot overflow int64; a sign is not a digit,
    // so negatives never pass.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

Options parse(const char *program, int argc, char **argv, const std::set<std::string> &flags)
{
    Options o;
    if (argc < 2) return o;
    o.command = argv[1];
    // An option takes the next word as its value even if that word starts with "--", and a
    // repeated option keeps its last value: `embed --threads 2 --quiet` with flags {quiet} gives
    // threads=2, quiet=1.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            std::cerr << program << ": unexpected argument " << a << std::endl;
            std::exit(1);
        }
        a = a.substr(2);
        if (flags.count(a)) o.values[a] = "1";
        else if (i + 1 < argc) o.values[a] = argv[++i];
        else {
            std::cerr << program << ": --" << a << " needs a value" << std::endl;
            std::exit(1);
        }
    }
    return o;
}

bool readAll(void *buffer, size_t n)
{
    auto *p = static_cast<char *>(buffer);
    while (n > 0) {
        const ssize_t got = ::read(STDIN_FILENO, p, n);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means end of input; bytes already read stay in the buffer, but the call
        // still reports failure.
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(const void *buffer, size_t n)
{
    auto *p = static_cast<const char *>(buffer);
    while (n > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

void setUp(const char *program, const Options &o)
{
    if (o.has("nice")) {
        // nice can return -1 as a real new priority, so only a set errno marks failure.
        errno = 0;
        if (::nice(std::atoi(o.get("nice").c_str())) == -1 && errno != 0)
            std::cerr << program << ": cannot lower the priority" << std::endl;
    }
    // atoi gives 0 for non-numbers; the max turns that and negatives into one thread.
    const int threads = o.has("threads") ? std::atoi(o.get("threads").c_str()) : 4;
    torch::set_num_threads(std::max(1, threads));
}

} // namespace helperprocess
