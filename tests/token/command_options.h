// How the stand-in's programs (standin_robustness, standin_sign_bench) answer their command
// line, as the project's scripts do: --help or -h prints the usage and what the program does
// on standard output and exits 0; a missing, bad or unknown option prints "NAME: WORDS" and
// the usage on standard error and exits 2, before the program does anything else.
#ifndef ZORVEL_TESTS_TOKEN_COMMAND_OPTIONS_H
#define ZORVEL_TESTS_TOKEN_COMMAND_OPTIONS_H

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zorvel::command_options {

struct Program {
  const char *name;   // the program's name, as its refusals begin
  const char *usage;  // "usage: NAME ...", whole lines
  const char *help;   // what the program does and its options, after the usage in its help
};

inline bool isHelp(const char *arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

[[noreturn]] inline void answerHelp(const Program &program) {
  std::printf("%s\n%s", program.usage, program.help);
  std::exit(0);
}

[[noreturn]] inline void refuse(const Program &program, const std::string &words) {
  std::fprintf(stderr, "%s: %s\n%s", program.name, words.c_str(), program.usage);
  std::exit(2);
}

// The value of OPTION at argv[*i + 1], *i moved onto it; refused when there is none.
inline const char *valueOf(const Program &program, int argc, char **argv, int *i) {
  if (*i + 1 >= argc) refuse(program, std::string(argv[*i]) + " needs a value");
  return argv[++*i];
}

// TEXT as a whole decimal number from MINIMUM to MAXIMUM, all of it: no sign, no space and
// nothing after the digits.
inline bool readWhole(const char *text, std::uint64_t minimum, std::uint64_t maximum, std::uint64_t *value) {
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || number < minimum || number > maximum) return false;
  *value = number;
  return true;
}

// TEXT as a number above 0 and at most MAXIMUM, all of it: no sign and no space.
inline bool readPositive(const char *text, double maximum, double *value) {
  if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.') return false;
  char *end = nullptr;
  const double number = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(number > 0 && number <= maximum)) return false;
  *value = number;
  return true;
}

// The words of a refused value: `OPTION needs WHAT, got "VALUE"`.
inline std::string badValue(const char *option, const char *what, const char *value) {
  return std::string(option) + " needs " + what + ", got \"" + value + "\"";
}

}  // namespace zorvel::command_options

#endif
