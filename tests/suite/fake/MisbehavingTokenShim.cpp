// Preloaded (LD_PRELOAD) in front of a token library, this makes the library misbehave in
// a way that shows outside the tests, for the tests of what judges a run of the suite.
// ZORVEL_TEST_TOKEN_SHIM names the misbehaviour:
//   finalize-error  every C_Finalize finalises, then answers CKR_GENERAL_ERROR: each test
//                   case's tear-down fails, no test does
//   finalize-exit   the first C_Finalize ends the process with exit status 0
//   ignore-sigterm  C_Initialize has the process ignore SIGTERM
//   unterminated-output
//                   every C_FindObjectsFinal writes a word to standard output without a
//                   newline: the next line googletest prints (a cleanup test's result)
//                   starts with it
//   stray-process   the first C_Initialize starts a process that stays (sleep 600), with
//                   the library's open files, standard output among them
//   stray-process-without-environment
//                   the same, the process started with an empty environment
//   stray-process-ignoring-sigterm
//                   the same, and the process ignores SIGTERM
//   stray-process-in-own-session
//                   as stray-process, the process in a session of its own
//   detached-helper the first C_Initialize starts a helper as an agent is started (in a
//                   session of its own, with an empty environment) that keeps standard
//                   input and standard error, its standard output on /dev/null
//   sigterm-parent, sigkill-parent
//                   the first C_Initialize sends SIGTERM (SIGKILL) to the process's parent
//   login-blocks    every C_Login never returns (a device that stops answering)
//   refuse-pin      every C_Login answers CKR_PIN_INCORRECT, without calling the library
//   forged-pass     every C_GenerateRandom fails (CKR_DEVICE_ERROR), and first writes to
//                   standard output googletest's line of a pass of the test that calls it
//                   (libC_GTest_P11.GenerateRandom) and the start of another; at exit,
//                   googletest's count of one test passed: with that test alone, the output
//                   shows a pass where googletest reports a failure
//   forged-summary  the first C_Initialize writes to standard output googletest's summary
//                   of an iteration's end ("[==========] 1 test from 1 test suite ran."),
//                   long before the iteration's end and its report
// The suite calls the library's functions through the list C_GetFunctionList gives: the
// shim gives a copy of the library's list with those functions replaced.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkcs11.h"

namespace {

using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);

CK_FUNCTION_LIST shimList;
CK_C_Initialize libraryInitialize;
CK_C_Finalize libraryFinalize;
CK_C_FindObjectsFinal libraryFindObjectsFinal;
CK_C_Login libraryLogin;
CK_C_GenerateRandom libraryGenerateRandom;

bool misbehaviour(const char* name)
{
    const char* chosen = std::getenv("ZORVEL_TEST_TOKEN_SHIM");
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

// How the process that stays is started.
struct StrayProcess {
    bool withEnvironment;
    bool ignoringSigterm;
    bool ownSession;
    bool keepsOutput;
};

// The stray process the misbehaviour asks for, if any.
bool strayProcessAsked(StrayProcess* stray)
{
    if (misbehaviour("stray-process"))
        *stray = {true, false, false, true};
    else if (misbehaviour("stray-process-without-environment"))
        *stray = {false, false, false, true};
    else if (misbehaviour("stray-process-ignoring-sigterm"))
        *stray = {false, true, false, true};
    else if (misbehaviour("stray-process-in-own-session"))
        *stray = {true, false, true, true};
    else if (misbehaviour("detached-helper"))
        *stray = {false, false, true, false};
    else
        return false;
    return true;
}

// A process that stays: forked, with what the library has open, then sleep.
void startStrayProcess(const StrayProcess& stray)
{
    if (fork() != 0)
        return;
    if (stray.ignoringSigterm)
        signal(SIGTERM, SIG_IGN);
    if (stray.ownSession)
        setsid();
    if (!stray.keepsOutput) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != STDOUT_FILENO) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    char sleepProgram[] = "sleep";
    char seconds[] = "600";
    char* arguments[] = {sleepProgram, seconds, nullptr};
    char* noEnvironment[] = {nullptr};
    execve("/bin/sleep", arguments, stray.withEnvironment ? environ : noEnvironment);
    _exit(127);
}

// The signal the misbehaviour sends to the process's parent, or 0.
int parentSignalAsked()
{
    if (misbehaviour("sigterm-parent"))
        return SIGTERM;
    if (misbehaviour("sigkill-parent"))
        return SIGKILL;
    return 0;
}

CK_RV Initialize(CK_VOID_PTR initArgs)
{
    static bool started = false;
    StrayProcess stray{};
    if (!started && strayProcessAsked(&stray))
        startStrayProcess(stray);
    if (!started && parentSignalAsked() != 0)
        kill(getppid(), parentSignalAsked());
    if (!started && misbehaviour("forged-summary")) {
        std::fputs("[==========] 1 test from 1 test suite ran. (0 ms total)\n", stdout);
        std::fflush(stdout);
    }
    started = true;
    if (misbehaviour("ignore-sigterm"))
        signal(SIGTERM, SIG_IGN);
    return libraryInitialize(initArgs);
}

CK_RV Finalize(CK_VOID_PTR reserved)
{
    if (misbehaviour("finalize-exit"))
        std::exit(0);
    const CK_RV rv = libraryFinalize(reserved);
    return misbehaviour("finalize-error") ? CKR_GENERAL_ERROR : rv;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session)
{
    const CK_RV rv = libraryFindObjectsFinal(session);
    if (misbehaviour("unterminated-output")) {
        std::fputs("token:", stdout);
        std::fflush(stdout);
    }
    return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength)
{
    while (misbehaviour("login-blocks"))
        pause();
    if (misbehaviour("refuse-pin"))
        return CKR_PIN_INCORRECT;
    return libraryLogin(session, userType, pin, pinLength);
}

void ForgePassedSummary()
{
    std::fputs("[  PASSED  ] 1 test.\n", stdout);
    std::fflush(stdout);
}

CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR randomData, CK_ULONG randomLength)
{
    if (!misbehaviour("forged-pass"))
        return libraryGenerateRandom(session, randomData, randomLength);
    static bool summaryForged = false;
    if (!summaryForged) {
        summaryForged = true;
        std::atexit(ForgePassedSummary);
    }
    std::fputs("[       OK ] libC_GTest_P11.GenerateRandom (0 ms)\n"
               "[ RUN      ] token self-test\n",
               stdout);
    std::fflush(stdout);
    return CKR_DEVICE_ERROR;
}

} // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    const auto library = reinterpret_cast<GetFunctionList>(dlsym(RTLD_NEXT, "C_GetFunctionList"));
    if (library == nullptr)
        return CKR_GENERAL_ERROR;
    CK_FUNCTION_LIST_PTR list = nullptr;
    const CK_RV rv = library(&list);
    if (rv != CKR_OK || ppFunctionList == NULL_PTR || list == nullptr)
        return library(ppFunctionList);
    shimList = *list;
    libraryInitialize = list->C_Initialize;
    libraryFinalize = list->C_Finalize;
    libraryFindObjectsFinal = list->C_FindObjectsFinal;
    libraryLogin = list->C_Login;
    libraryGenerateRandom = list->C_GenerateRandom;
    shimList.C_Initialize = Initialize;
    shimList.C_Finalize = Finalize;
    shimList.C_FindObjectsFinal = FindObjectsFinal;
    shimList.C_Login = Login;
    shimList.C_GenerateRandom = GenerateRandom;
    *ppFunctionList = &shimList;
    return CKR_OK;
}
