// What the engine's benchmarks share: a folder of their own for the configuration they
// write, loading the engine as a host does, and timing an operation for a fixed time on
// one or more threads.
#pragma once

#include <functional>
#include <string>

#include <openssl/engine.h>

namespace bench {

// Seconds each measurement runs.
extern double seconds;

struct result {
    double perSecond; // successful operations per second
    long failures;
};

// Runs op on `threads` threads for `duration` seconds (default: `seconds`).
result rate(int threads, const std::function<bool()> &op, double duration = 0);

// The libraries of the command line. A path with a folder in it is made absolute, as the
// benchmark leaves the folder it was started from; a bare name stays as given, for the
// loader's search.
struct libraries {
    std::string engine;
    std::string token;
};

// A fresh folder below TMPDIR (default /tmp), made and entered by enter() and removed
// with all it holds when this ends. The bench engine reads its configuration below the
// working directory: there it finds only the one write_config writes, and the folder the
// benchmark was started from is left as it was.
class scratch_folder {
public:
    scratch_folder() = default;
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;
    ~scratch_folder();

    // false, with a line on standard error, when the folder cannot be made or entered.
    bool enter();

private:
    std::string path;
};

// The command line ENGINE_LIBRARY TOKEN_LIBRARY [SECONDS]: sets `seconds` and `libs`,
// enters `scratch`, writes the configuration there and loads the engine; nullptr with
// the exit status (2, with the usage, for a wrong command line) when that fails. --help or
// -h, anywhere on it, prints the usage and `about` (what the benchmark does, whole lines)
// on standard output instead: nullptr, exit status 0.
ENGINE *start(int argc, char **argv, const char *about, scratch_folder &scratch, libraries *libs, int *status);

// Writes ./usr/local/zorvel/etc/zorvel.cfg for the token library with ZORVEL_TEST_USER_PIN,
// the RSA method and the digests on, and the production trace level (6, LOG_INFO: every
// LOG_DEBUG step line dropped) or ZORVEL_BENCH_TRACE_LEVEL; false when it cannot.
bool write_config(const std::string &tokenLibrary);

// Loads and initialises the engine from its path through OpenSSL's dynamic engine;
// nullptr, with one line on standard error, when that fails.
ENGINE *load_engine(const std::string &path);

// One row: the rate, and its ratio to the baseline when there is one.
void report(const char *what, const result &r, const result *baseline, const char *baselineName);

} // namespace bench
