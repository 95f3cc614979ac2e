/*
 * Shared set-up and timing for the engine benchmarks. start parses the command line into the
 * global seconds and the library paths, makes and enters a scratch folder through
 * scratch_folder::enter, writes the engine configuration there with write_config, then loads the
 * engine with load_engine. These steps run in that order because the engine reads its
 * configuration relative to the working directory. rate times an operation on several threads
 * until one shared deadline, and report prints one row of its result. The file-local program name
 * that start sets prefixes every error line.
 */
#include "bench_common.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <openssl/err.h>

namespace fs = std::filesystem;

namespace bench {

// start overwrites this when the command line gives SECONDS, and rate uses it whenever its own
// duration is not positive.
double seconds = 2.0;

namespace {

// The benchmark's name, for its lines on standard error.
std::string program = "bench";

// The first path the bench engine reads below its working directory: a configuration
// there is read at once, without the line libconfig prints for a missing file.
const char config_file[] = "usr/local/zorvel/etc/zorvel.cfg";

// SECONDS: a number above 0.
bool read_seconds(const char *text, double *out)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // Only a whole, finite, positive number passes. "0.5" is accepted, while "", "2s" (end stops
    // at the s), "inf", "nan", "0" and "-1" fail and leave *out untouched.
    if (end == text || *end != '\0' || !std::isfinite(value) || !(value > 0))
        return false;
    *out = value;
    return true;
}

// The name itself when it has no folder in it, else its absolute path.
std::string absolute_if_path(const char *name)
{
    std::error_code failed;
    const fs::path absolute = fs::absolute(name, failed);
    // If absolute() fails, the name is returned as given. "libx.so" stays bare for the loader's
    // search, while "build/libx.so" becomes the working directory joined with it.
    return std::strchr(name, '/') == nullptr || failed ? name : absolute.string();
}

// TEXT as a configuration string: quoted, with its quotes and backslashes escaped.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Each quote or backslash gets a backslash before it, so a path holding a quote is still
        // read back as one string.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The text of the error queue's first entry that carries one (what the loader said),
// else the first entry's reason; the queue is emptied.
std::string take_error_text()
{
    std::string text;
    const char *data = nullptr;
    int flags = 0;
    // The loop runs until the queue is empty, so entries after the first useful one are drained
    // too and cannot show up in a later error. ERR_TXT_STRING marks data as text rather than as a
    // pointer of another kind.
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!text.empty())
            continue;
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
            text = data;
        else if (ERR_reason_error_string(code) != nullptr)
            text = ERR_reason_error_string(code);
    }
    return text.empty() ? "no reason given" : text;
}

} // namespace

// Each thread counts into its own slot of counts and failed, so the loop needs no lock, and the
// sums are taken only after every join. Example: 3 threads with 1000, 1200 and 800 successes over
// an elapsed 2.0 s give 1500 per second.
result rate(int threads, const std::function<bool()> &op, double duration)
{
    using clock_type = std::chrono::steady_clock;
    std::vector<long> counts(threads, 0);
    std::vector<long> failed(threads, 0);
    const auto start = clock_type::now();
    // A zero or negative duration means the global seconds. All threads share one deadline, fixed
    // before any of them starts.
    const auto end = start + std::chrono::duration<double>(duration > 0 ? duration : seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            while (clock_type::now() < end) {
                if (op())
                    ++counts[t];
                else
                    ++failed[t];
            }
        });
    for (std::thread &thread : pool)
        thread.join();
    // An op that is still running at the deadline finishes and is counted, so the rate divides by
    // the time measured after the joins, not by the requested duration.
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    result r = {0, 0};
    for (int t = 0; t < threads; ++t) {
        r.perSecond += counts[t];
        r.failures += failed[t];
    }
    r.perSecond /= elapsed;
    return r;
}

bool write_config(const std::string &tokenLibrary)
{
    std::error_code failed;
    // Errors here are ignored on purpose: an unwritable path shows up as the stream failing. That
    // check comes after close, so a failed flush counts as a failure too.
    fs::create_directories(fs::path(config_file).parent_path(), failed);
    const char *pin = std::getenv("ZORVEL_TEST_USER_PIN");
    const char *level = std::getenv("ZORVEL_BENCH_TRACE_LEVEL");
    std::ofstream cfg(config_file);
    // Writes one libconfig group: the token library, the PIN from the environment (empty when
    // unset), slot 0, the RSA method and digests on, and the trace level. trace_level is written
    // unquoted, so the variable's text lands in the file as it is.
    cfg << "zorvel: { openssl: { lib = " << quoted(tokenLibrary) << "; user_pin = " << quoted(pin ? pin : "")
        << "; slotId = 0; enableRSA = true; enableSSLv3 = false; enableDigest = true; enableTrcLvl = true; };\n"
        << "  log: { trace_level = " << (level ? level : "6") << "; }; };\n";
    cfg.close();
    if (!cfg) {
        std::fprintf(stderr, "%s: cannot write %s\n", program.c_str(), config_file);
        return false;
    }
    return true;
}

ENGINE *load_engine(const std::string &path)
{
    ENGINE_load_dynamic();
    ENGINE *e = ENGINE_by_id("dynamic");
    // The dynamic engine needs SO_PATH, then ID, then LOAD, in that order, and the short-circuit
    // stops the chain at the first command that fails.
    if (e == nullptr || !ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0)
        || !ENGINE_ctrl_cmd_string(e, "ID", "zorvel", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        std::fprintf(stderr, "%s: the engine library \"%s\" cannot be loaded: %s\n", program.c_str(), path.c_str(),
                     take_error_text().c_str());
        ENGINE_free(e);
        return nullptr;
    }
    // ENGINE_init adds a functional reference on top of the structural one from ENGINE_by_id. A
    // caller therefore later needs ENGINE_finish and then ENGINE_free, as the benchmarks do.
    if (!ENGINE_init(e)) {
        std::fprintf(stderr, "%s: the engine \"%s\" did not initialise: %s\n", program.c_str(), path.c_str(),
                     take_error_text().c_str());
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    // An empty path means enter never made a folder, so there is nothing to remove.
    if (!path.empty())
        fs::remove_all(path, ignored);
}

bool scratch_folder::enter()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zorvel-bench.XXXXXX";
    // mkdtemp replaces the six X in place, so pattern itself becomes the name of the folder it
    // made.
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::fprintf(stderr, "%s: cannot make a folder %s: %s\n", program.c_str(), pattern.c_str(),
                     std::strerror(errno));
        return false;
    }
    // Absolute, so that it is still found from inside (a relative TMPDIR).
    path = absolute_if_path(pattern.c_str());
    if (chdir(path.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot enter %s: %s\n", program.c_str(), path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

ENGINE *start(int argc, char **argv, const char *about, scratch_folder &scratch, libraries *libs, int *status)
{
    if (argc > 0)
        program = fs::path(argv[0]).filename().string();
    const std::string usage = "usage: " + program + " ENGINE_LIBRARY TOKEN_LIBRARY [SECONDS]\n";
    // --help is looked for before the argument count is checked, so "bench --help" on its own
    // prints the usage with status 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n%s", usage.c_str(), about);
            *status = 0;
            return nullptr;
        }
    }
    // argc counts the program name: 3 means both libraries are given, and 4 adds SECONDS, which is
    // parsed straight into the global.
    std::string wrong = argc < 3 ? "too few arguments" : argc > 4 ? "too many arguments" : "";
    if (wrong.empty() && argc == 4 && !read_seconds(argv[3], &seconds))
        wrong = "SECONDS must be a number above 0, got \"" + std::string(argv[3]) + "\"";
    if (!wrong.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), wrong.c_str(), usage.c_str());
        *status = 2;
        return nullptr;
    }
    *status = 1;
    // From here on, every failure leaves status 1, and only a loaded engine turns it back to 0.
    libs->engine = absolute_if_path(argv[1]);
    libs->token = absolute_if_path(argv[2]);
    // Both paths were made absolute while still in the starting folder, and the folder is entered
    // before writing so that the configuration lands inside it.
    if (!scratch.enter() || !write_config(libs->token))
        return nullptr;
    ENGINE *e = load_engine(libs->engine);
    if (e != nullptr)
        *status = 0;
    return e;
}

void report(const char *what, const result &r, const result *baseline, const char *baselineName)
{
    std::printf("  %-42s %9.1f /s", what, r.perSecond);
    // The ratio is printed only for a baseline with a positive rate, which avoids a division by
    // zero. Example: 1500 /s against a baseline of 3000 prints 0.500 of direct.
    if (baseline != nullptr && baseline->perSecond > 0)
        std::printf("   %6.3f of %s", r.perSecond / baseline->perSecond, baselineName);
    if (r.failures > 0)
        std::printf("   (%ld failed)", r.failures);
    std::printf("\n");
}

} // namespace bench
