/*
 * Logs the user in for the suite and remembers, process-wide, whether the token has refused the
 * PIN. After one refusal, LoginUser replays that answer instead of calling C_Login again.
 * LastLoginInWords explains the latest outcome for a failing assertion, and ForgetRefusedUserPin
 * clears that memory.
 */
#include "UserLogin.h"

#include "CommandLine.h"
#include "ReturnValueNames.h"

namespace {

// Records which branch the last LoginUser took; LastLoginInWords picks its text from this.
enum class LoginOutcome {
    NotCalled,    // no function list
    Answered,     // the token answered, without refusing the PIN
    RefusedNow,   // the token refused the PIN at this call
    RefusedBefore // no call: the PIN was refused earlier in the run
};

LoginOutcome g_lastOutcome = LoginOutcome::NotCalled;
CK_RV g_lastAnswer = CKR_OK;
// Set by the first refusal and kept until ForgetRefusedUserPin runs; g_refusal holds that
// refusal's code.
bool g_pinRefused = false;
CK_RV g_refusal = CKR_OK;

// Only PIN codes count as a refusal. Any other failure, such as a bad session handle, lets the
// next call try C_Login again.
bool RefusesThePin(CK_RV rv)
{
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE ||
           rv == CKR_PIN_EXPIRED || rv == CKR_PIN_LOCKED;
}

} // namespace

CK_RV LoginUser(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session)
{
    if (functions == NULL_PTR) {
        g_lastOutcome = LoginOutcome::NotCalled;
        return g_lastAnswer = CKR_FUNCTION_REJECTED;
    }
    if (g_pinRefused) {
        g_lastOutcome = LoginOutcome::RefusedBefore;
        return g_lastAnswer = g_refusal;
    }
    // Example: if this returns CKR_PIN_INCORRECT, the refusal is set, and later calls return
    // CKR_PIN_INCORRECT with outcome RefusedBefore without calling the token.
    g_lastAnswer = functions->C_Login(session, CKU_USER, UserPin(), USER_PIN_LEN);
    g_lastOutcome = LoginOutcome::Answered;
    if (RefusesThePin(g_lastAnswer)) {
        g_pinRefused = true;
        g_refusal = g_lastAnswer;
        g_lastOutcome = LoginOutcome::RefusedNow;
    }
    return g_lastAnswer;
}

std::string LastLoginInWords()
{
    switch (g_lastOutcome) {
    case LoginOutcome::NotCalled:
        return "no login tried: no function list";
    case LoginOutcome::Answered:
        return "C_Login answered " + ReturnValueInWords(g_lastAnswer);
    case LoginOutcome::RefusedNow:
        return "the token refused the user PIN: C_Login answered " +
               ReturnValueInWords(g_lastAnswer) +
               "; no further login is tried with this PIN in this run, so that the token does "
               "not lock it";
    case LoginOutcome::RefusedBefore:
        return "no login tried: the token refused the user PIN earlier in this run with " +
               ReturnValueInWords(g_lastAnswer);
    }
    return std::string();
}

// Clears the outcome as well, so LastLoginInWords reports no login until the next call.
void ForgetRefusedUserPin()
{
    g_pinRefused = false;
    g_refusal = CKR_OK;
    g_lastOutcome = LoginOutcome::NotCalled;
    g_lastAnswer = CKR_OK;
}
