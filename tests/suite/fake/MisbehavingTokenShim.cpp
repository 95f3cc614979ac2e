// Preloaded (LD_PRELOAD) in front of a token library, this makes the library misbehave in
// a way that shows outside the tests, for the tests of what judges a run of the suite.
// ZORVEL_TEST_TOKEN_SHIM names the misbehaviour:
//   finalize-error  every C_Finalize finalises, then answers CKR_GENERAL_ERROR: each test
//                   case's tear-down fails, no test does
//   finalize-exit   the first C_Finalize ends the process with exit status 0
//   stray-process   the first C_Initialize starts a process that stays (sleep 600),
//                   with the library's open files, standard output among them
//   stray-process-without-environment
//                   the same, the process started with an empty environment
// The suite calls the library's functions through the list C_GetFunctionList gives: the
// shim gives a copy of the library's list with those functions replaced.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pkcs11.h"

namespace {

using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);

CK_FUNCTION_LIST shimList;
CK_C_Initialize libraryInitialize;
CK_C_Finalize libraryFinalize;

bool misbehaviour(const char* name)
{
    const char* chosen = std::getenv("ZORVEL_TEST_TOKEN_SHIM");
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

// A process that stays: forked, with what the library has open, then sleep.
void startStrayProcess(bool withEnvironment)
{
    if (fork() != 0)
        return;
    char sleepProgram[] = "sleep";
    char seconds[] = "600";
    char* arguments[] = {sleepProgram, seconds, nullptr};
    char* noEnvironment[] = {nullptr};
    execve("/bin/sleep", arguments, withEnvironment ? environ : noEnvironment);
    _exit(127);
}

CK_RV Initialize(CK_VOID_PTR initArgs)
{
    static bool started = false;
    const bool stray = misbehaviour("stray-process");
    if (!started && (stray || misbehaviour("stray-process-without-environment"))) {
        started = true;
        startStrayProcess(stray);
    }
    return libraryInitialize(initArgs);
}

CK_RV Finalize(CK_VOID_PTR reserved)
{
    if (misbehaviour("finalize-exit"))
        std::exit(0);
    const CK_RV rv = libraryFinalize(reserved);
    return misbehaviour("finalize-error") ? CKR_GENERAL_ERROR : rv;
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
    shimList.C_Initialize = Initialize;
    shimList.C_Finalize = Finalize;
    *ppFunctionList = &shimList;
    return CKR_OK;
}
