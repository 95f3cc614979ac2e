// The stand-in's cost on RSA-2048 signatures, as a ratio to the raw module in one process:
// raw SoftHSM2 (plain dlopen) and the stand-in log in to the same token, each makes an
// RSA-2048 key pair of session objects, and rounds of C_SignInit(CKM_RSA_PKCS) + C_Sign of
// 32 bytes alternate between them, so that the machine's noise meets both alike. Prints
// the median rates and the median of the rounds' ratios.
//
//   standin_sign_bench [--seconds S | --rounds N] [--batch K] [--library PATH]
//                      [--other-core PATH] [--other-library PATH] [--module PATH]
//
// --other-core and --other-library add a second stand-in (another build's core, or its
// library with its own core) to the same rounds, to compare two builds in one run. Runs
// against the token scripts/with-token.sh provides (SOFTHSM2_CONF, ZORVEL_TEST_USER_PIN).
#include "command_options.h"
#include "pkcs11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace command_options = zorvel::command_options;

constexpr CK_ULONG kModulusBits = 2048;
constexpr std::size_t kDataLength = 32;

struct Options {
  double seconds = 10;
  long rounds = 0;  // 0: as many as fit in `seconds`
  long batch = 20;  // Init + Sign pairs per target and round
  std::string library = ZORVEL_STANDIN_LIBRARY;
  std::string module;
  std::string otherCore;
  std::string otherLibrary;
};

// A library to sign through, logged in on its own session with a key pair of its own.
struct Target {
  std::string name;
  std::string detail;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  std::vector<double> rates;  // signatures per second, one per round
};

[[noreturn]] void fail(const std::string &what, CK_RV rv = CKR_OK) {
  if (rv != CKR_OK) {
    std::fprintf(stderr, "standin_sign_bench: %s: 0x%lx\n", what.c_str(), rv);
  } else {
    std::fprintf(stderr, "standin_sign_bench: %s\n", what.c_str());
  }
  std::exit(1);
}

constexpr command_options::Program kProgram = {
    "standin_sign_bench",
    "usage: standin_sign_bench [--seconds S | --rounds N] [--batch K] [--library PATH] [--other-core PATH]\n"
    "                          [--other-library PATH] [--module PATH]\n",
    "Measures what the stand-in costs on RSA-2048 signatures, as a ratio to the raw module in one\n"
    "process: each library makes a batch of C_SignInit(CKM_RSA_PKCS) + C_Sign of 32 bytes in every\n"
    "round, interleaved; prints the median rates and the median of the rounds' ratios. Runs on a\n"
    "token of its own: scripts/with-token.sh DIR -- standin_sign_bench ...\n"
    "\n"
    "  --seconds S          rounds until S seconds have passed (default 10)\n"
    "  --rounds N           N rounds, however long they take\n"
    "  --batch K            signatures per library and round (default 20)\n"
    "  --library PATH       the stand-in (default: this build's)\n"
    "  --module PATH        the raw module (default: ZORVEL_P11_MODULE, else SoftHSM2's)\n"
    "  --other-core PATH    adds a second stand-in, a copy of the library with this core\n"
    "  --other-library PATH adds a second stand-in, another build's library\n"};

constexpr double kMaximumSeconds = 1e6;

long whole(int argc, char **argv, int *i) {
  const char *option = argv[*i];
  const char *value = command_options::valueOf(kProgram, argc, argv, i);
  std::uint64_t n = 0;
  if (!command_options::readWhole(value, 1, LONG_MAX, &n)) {
    command_options::refuse(kProgram, command_options::badValue(option, "a whole number above 0", value));
  }
  return static_cast<long>(n);
}

Options parse(int argc, char **argv) {
  Options options;
  const char *module = std::getenv("ZORVEL_P11_MODULE");
  options.module = module != nullptr && *module != '\0' ? module : ZORVEL_SOFTHSM2_MODULE;
  bool secondsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (command_options::isHelp(argv[i])) command_options::answerHelp(kProgram);
    if (arg == "--seconds") {
      const char *value = command_options::valueOf(kProgram, argc, argv, &i);
      if (!command_options::readPositive(value, kMaximumSeconds, &options.seconds)) {
        command_options::refuse(kProgram,
                                command_options::badValue("--seconds", "a number above 0 and at most 1000000", value));
      }
      secondsGiven = true;
    } else if (arg == "--rounds") {
      options.rounds = whole(argc, argv, &i);
    } else if (arg == "--batch") {
      options.batch = whole(argc, argv, &i);
    } else if (arg == "--library") {
      options.library = command_options::valueOf(kProgram, argc, argv, &i);
    } else if (arg == "--module") {
      options.module = command_options::valueOf(kProgram, argc, argv, &i);
    } else if (arg == "--other-core") {
      options.otherCore = command_options::valueOf(kProgram, argc, argv, &i);
    } else if (arg == "--other-library") {
      options.otherLibrary = command_options::valueOf(kProgram, argc, argv, &i);
    } else {
      command_options::refuse(kProgram, "unknown option \"" + arg + "\"");
    }
  }
  if (secondsGiven && options.rounds > 0) command_options::refuse(kProgram, "--seconds and --rounds exclude each other");
  return options;
}

// Sets or clears an environment variable for the time of a scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment &) = delete;
  ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// A copy of `file` in a fresh folder: the C library maps a file once per process, and the
// stand-in's library keeps one core, so a second stand-in needs a file of its own.
std::string copyOf(const std::string &file, std::string *folder) {
  char pattern[] = "/tmp/standin-sign-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make a folder for a copy of " + file);
  *folder = pattern;
  const std::string copy = *folder + "/libzorvelP11.so";
  std::ifstream in(file, std::ios::binary);
  std::ofstream out(copy, std::ios::binary);
  out << in.rdbuf();
  out.close();
  if (!in || !out) fail("cannot copy " + file);
  return copy;
}

CK_FUNCTION_LIST_PTR openLibrary(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(std::string("cannot load ") + dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (getList == nullptr) fail(path + " has no C_GetFunctionList");
  const CK_RV rv = getList(&f);
  if (rv != CKR_OK) fail("C_GetFunctionList of " + path, rv);
  return f;
}

void initialize(const Target &t) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = t.f->C_Initialize(&args);
  if (rv != CKR_OK) fail("C_Initialize of the " + t.name, rv);
}

// The first slot with an initialised token: raw SoftHSM2 also lists a free slot, the
// stand-in only the tokens.
CK_SLOT_ID firstTokenSlot(const Target &t) {
  CK_ULONG count = 0;
  CK_RV rv = t.f->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK) rv = t.f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) fail("C_GetSlotList of the " + t.name, rv);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (t.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) return slots[i];
  }
  fail("no initialised token for the " + t.name + " (run under scripts/with-token.sh)", CKR_TOKEN_NOT_PRESENT);
}

// Logs in on a session of its own and makes the key pair (session objects).
void prepare(Target &t, const std::string &pin) {
  CK_RV rv = t.f->C_OpenSession(firstTokenSlot(t), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session);
  if (rv != CKR_OK) fail("C_OpenSession of the " + t.name, rv);
  std::string pinCopy = pin;
  rv = t.f->C_Login(t.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pinCopy.data()), pinCopy.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) fail("C_Login of the " + t.name, rv);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = kModulusBits;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, sizeof no},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &no, sizeof no}, {CKA_PRIVATE, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  rv = t.f->C_GenerateKeyPair(t.session, &mechanism, publicTemplate, std::size(publicTemplate), privateTemplate,
                              std::size(privateTemplate), &t.publicKey, &t.privateKey);
  if (rv != CKR_OK) fail("C_GenerateKeyPair of the " + t.name, rv);
}

void finish(Target &t) {
  t.f->C_DestroyObject(t.session, t.privateKey);
  t.f->C_DestroyObject(t.session, t.publicKey);
  t.f->C_CloseSession(t.session);
  t.f->C_Finalize(nullptr);
}

// `count` signatures; the rate in signatures per second.
double signBatch(Target &t, long count) {
  CK_BYTE data[kDataLength];
  std::memset(data, 0x5A, sizeof data);
  CK_BYTE signature[kModulusBits / 8];
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    CK_RV rv = t.f->C_SignInit(t.session, &mechanism, t.privateKey);
    if (rv != CKR_OK) fail("C_SignInit of the " + t.name, rv);
    CK_ULONG length = sizeof signature;
    rv = t.f->C_Sign(t.session, data, sizeof data, signature, &length);
    if (rv != CKR_OK || length != sizeof signature) fail("C_Sign of the " + t.name, rv);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(count) / elapsed.count();
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const std::size_t below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

// The median of the rounds' ratios of a to b, with its quartiles.
void printRatio(const Target &a, const Target &b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.rates.size(); ++i) ratios.push_back(a.rates[i] / b.rates[i]);
  std::printf("  %s / %s: %.3f (quartiles %.3f .. %.3f)\n", a.name.c_str(), b.name.c_str(), quantile(ratios, 0.5),
              quantile(ratios, 0.25), quantile(ratios, 0.75));
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  const char *pinSetting = std::getenv("ZORVEL_TEST_USER_PIN");
  const std::string pin = pinSetting != nullptr ? pinSetting : "1234";

  std::vector<Target> targets(1);
  targets.reserve(3);  // the references below stay valid
  targets[0].name = "raw SoftHSM2";
  targets[0].detail = options.module;
  targets[0].f = openLibrary(options.module);
  initialize(targets[0]);

  Target &standin = targets.emplace_back();
  standin.name = "stand-in";
  standin.detail = options.library;
  if (const char *core = std::getenv("ZORVEL_P11_CORE"); core != nullptr && *core != '\0') {
    standin.detail += std::string(", core ") + core;
  }
  standin.f = openLibrary(options.library);
  initialize(standin);

  if (!options.otherCore.empty() || !options.otherLibrary.empty()) {
    Target &other = targets.emplace_back();
    other.name = "other stand-in";
    // Its own core, or the one it finds itself (not the first stand-in's setting).
    const ScopedEnvironment core("ZORVEL_P11_CORE", options.otherCore);
    std::string folder;
    const std::string library = options.otherLibrary.empty() ? copyOf(options.library, &folder) : options.otherLibrary;
    other.detail = options.otherLibrary.empty() ? options.library : options.otherLibrary;
    if (!options.otherCore.empty()) other.detail += ", core " + options.otherCore;
    other.f = openLibrary(library);
    if (other.f == standin.f) fail("the other library is the stand-in's own file: give another build's");
    initialize(other);
    if (!folder.empty()) {  // loaded: the file is no longer needed
      unlink(library.c_str());
      rmdir(folder.c_str());
    }
  }

  for (Target &t : targets) {
    prepare(t, pin);
    signBatch(t, options.batch);  // warm-up, untimed
  }

  // Each round signs a batch on every target, starting with the next target each round.
  const auto start = std::chrono::steady_clock::now();
  long rounds = 0;
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (rounds == 0 || (options.rounds > 0 ? rounds < options.rounds : elapsed() < options.seconds)) {
    std::vector<double> rates(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::size_t which = (static_cast<std::size_t>(rounds) + i) % targets.size();
      rates[which] = signBatch(targets[which], options.batch);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i].rates.push_back(rates[i]);
    ++rounds;
  }

  std::printf("RSA-%lu CKM_RSA_PKCS, C_SignInit + C_Sign of %zu bytes: %ld rounds of %ld per target, interleaved, "
              "%.1f s\n",
              kModulusBits, kDataLength, rounds, options.batch, elapsed());
  std::printf(" median signatures per second\n");
  for (const Target &t : targets) {
    std::printf("  %-16s %9.1f /s   %s\n", t.name.c_str(), quantile(t.rates, 0.5), t.detail.c_str());
  }
  std::printf(" median ratio of the rounds\n");
  for (std::size_t i = 1; i < targets.size(); ++i) printRatio(targets[i], targets[0]);
  if (targets.size() > 2) printRatio(targets[2], targets[1]);

  for (Target &t : targets) finish(t);
  return 0;
}
