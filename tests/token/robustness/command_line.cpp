/*
 * Turns argv into Options, reading each option's value through the command_options helpers, and
 * ends the program with kProgram's text on help or on any option or value it refuses. Options are
 * taken in order, so a later --cases, --case, --jobs, --seconds, --timeout or --module replaces an
 * earlier one, while each --seed adds another seed. The one check that spans several options runs
 * after the loop, once every option has been read.
 */
#include "command_line.h"

#include "command_options.h"

#include <cstring>
#include <limits>

namespace zorvel::robustness {
namespace {

using namespace zorvel::command_options;

// Name, usage and help text, passed to every helper so that help and refusals print the same text.
constexpr Program kProgram = {
    "standin_robustness",
    "usage: standin_robustness [--seed N]... [--cases N] [--seconds S] [--case I] [--module PATH]\n"
    "                          [--legitimate] [--jobs N] [--timeout S]\n",
    "Generates PKCS#11 calls from seeds and runs each case in a child of a prepared process\n"
    "(a logged-in session with a key of every type) against the stand-in, or a module; fails\n"
    "when a case ends its process or hangs, and prints the command that replays it alone.\n"
    "Runs on a token of its own: scripts/with-token.sh DIR -- standin_robustness ...\n"
    "\n"
    "  --seed N      a seed (repeatable); none: seeds 1, 2, 3 and one from the clock\n"
    "  --cases N     cases of each seed (at least 1)\n"
    "  --seconds S   start no case after S seconds (default 20 unless --cases is given;\n"
    "                with both, whichever ends first)\n"
    "  --case I      replay case I of the one seed alone, its output shown\n"
    "  --module PATH the cases' target is this PKCS#11 module instead of the stand-in;\n"
    "                with --legitimate the module the stand-in is compared with\n"
    "                (default: SoftHSM2's)\n"
    "  --legitimate  generated legitimate input on the stand-in and the module; fails where\n"
    "                the stand-in refuses what the module takes, outside its conventions\n"
    "  --jobs N      N prepared processes per target, running cases side by side (1 to 64)\n"
    "  --timeout S   seconds a case may take before it counts as a hang (default 5)\n"};

// Upper bound that leaves a whole-number option without a limit.
constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
constexpr double kMaximumSeconds = 1e6;  // far beyond any run, short of overflowing a clock's count

// Reads the value after the option at *i as a whole number from minimum to maximum, what naming
// that range in the refusal; e.g. --jobs 65 against a maximum of 64 is refused. The option's own
// text is taken before valueOf, which is passed i, so the refusal can name the option and not its
// value.
std::uint64_t whole(int argc, char **argv, int *i, std::uint64_t minimum, std::uint64_t maximum, const char *what) {
  const char *option = argv[*i];
  const char *value = valueOf(kProgram, argc, argv, i);
  std::uint64_t n = 0;
  if (!readWhole(value, minimum, maximum, &n)) refuse(kProgram, badValue(option, what, value));
  return n;
}

// Shared by --seconds and --timeout: the value must be above 0 and at most kMaximumSeconds, so
// --timeout 0 is refused.
double seconds(int argc, char **argv, int *i) {
  const char *option = argv[*i];
  const char *value = valueOf(kProgram, argc, argv, i);
  double s = 0;
  if (!readPositive(value, kMaximumSeconds, &s)) {
    refuse(kProgram, badValue(option, "a number of seconds above 0 and at most 1000000", value));
  }
  return s;
}

}  // namespace

Options parseCommandLine(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const char *option = argv[i];
    // Checked before the option names, so help is answered wherever it stands among the options.
    if (isHelp(option)) answerHelp(kProgram);
    if (std::strcmp(option, "--legitimate") == 0) {
      options.legitimate = true;
    } else if (std::strcmp(option, "--seed") == 0) {
      options.seeds.push_back(whole(argc, argv, &i, 0, kAny, "a whole number"));
    } else if (std::strcmp(option, "--cases") == 0) {
      options.casesPerSeed = whole(argc, argv, &i, 1, kAny, "a whole number above 0");
    } else if (std::strcmp(option, "--case") == 0) {
      options.replay = whole(argc, argv, &i, 0, kAny, "a whole number");
    } else if (std::strcmp(option, "--jobs") == 0) {
      // The range of 1 to 64 keeps the narrowing cast from losing anything.
      options.jobs = static_cast<unsigned>(whole(argc, argv, &i, 1, 64, "a whole number from 1 to 64"));
    } else if (std::strcmp(option, "--seconds") == 0) {
      options.seconds = seconds(argc, argv, &i);
    } else if (std::strcmp(option, "--timeout") == 0) {
      options.timeoutSeconds = seconds(argc, argv, &i);
    } else if (std::strcmp(option, "--module") == 0) {
      options.modulePath = valueOf(kProgram, argc, argv, &i);
    } else {
      refuse(kProgram, std::string("unknown option \"") + option + "\"");
    }
  }
  // Checked after the loop because --seed may come after --case. replay is set even for case 0, so
  // --case 0 is also held to exactly one seed.
  if (options.replay && options.seeds.size() != 1) refuse(kProgram, "--case needs exactly one --seed");
  return options;
}

}  // namespace zorvel::robustness
