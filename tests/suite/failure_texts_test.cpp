// The failure reports of the fixture's checks, character for character: the operator reads
// them to find the failing step, and the expression texts must read as the source does.
#include <cstring>
#include <string>
#include <vector>

#include "DomainParameterKeys.h"
#include "FakeTokenFixture.h"

namespace {

using FailureTexts = FakeTokenTest;

// Every failing token call in these tests answers CKR_DEVICE_ERROR.
constexpr CK_RV kFailure = CKR_DEVICE_ERROR;

// googletest's report of a failed EXPECT_EQ(CKR_OK, expression).
std::string EqualsOk(const std::string& expression)
{
    // "(0UL)" is how googletest prints the CKR_OK operand of EXPECT_EQ(CKR_OK, expression) in this
    // build, and the second value prints as kFailure's decimal, 48.
    return "Expected equality of these values:\n  (0UL)\n    Which is: 0\n  " + expression +
           "\n    Which is: " + std::to_string(kFailure);
}

// googletest's report of a failed EXPECT_TRUE(IsCkrOk(...)), with IsCkr's description of
// the answer (kFailure's by default).
std::string IsOk(const std::string& expression, const std::string& description = "48 0x30")
{
    // For example, IsOk("IsCkrOk(rv)") gives "Value of: IsCkrOk(rv)\n  Actual: false (48
    // 0x30)\nExpected: true".
    return "Value of: " + expression + "\n  Actual: false (" + description + ")\nExpected: true";
}

// googletest's report of a failed EXPECT_TRUE on a plain comparison.
std::string IsTrue(const std::string& expression)
{
    // A plain boolean has no parenthesised description after "false".
    return "Value of: " + expression + "\n  Actual: false\nExpected: true";
}

// Keeps only the texts, so a row's expected list compares in order with one EXPECT_EQ; fatality is
// checked separately.
std::vector<std::string> Messages(const std::vector<RecordedFailure>& failures)
{
    std::vector<std::string> messages;
    for (const RecordedFailure& failure : failures)
        messages.push_back(failure.message);
    return messages;
}

// The token counts one slot, then answers `second` to the call that fills in the list
// (with slot 3).
void ListSlotThenAnswer(FakeToken& fake, CK_RV second)
{
    // The first call, with a null list, answers CKR_OK with count 1 so the fixture can size its
    // buffer; only the second call answers `second`. This shows that the words name the call that
    // gave the answer.
    fake.C_GetSlotList = [second](CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
        *count = 1;
        if (list == NULL_PTR)
            return static_cast<CK_RV>(CKR_OK);
        list[0] = 3;
        return second;
    };
}

// C_GetFunctionList answers CKR_OK and gives no list.
void GiveNoFunctionList(FakeToken& fake)
{
    // The next step, Initialize, must then answer by itself instead of calling through a null
    // list.
    fake.C_GetFunctionList = [](CK_FUNCTION_LIST_PTR_PTR list) {
        *list = NULL_PTR;
        return static_cast<CK_RV>(CKR_OK);
    };
}

// Each step of the suite set-ups fails with its expression, as the source reads, and the
// words after it: the function's answer, or the answer the step gave without a call and
// why (no slot holds a token, no function list).
TEST_F(FailureTexts, SuiteSetUpNamesTheFailingStep)
{
    // breakToken sets up the failure, setUp is the suite set-up under test, and text is the
    // expression googletest reports for the failing step.
    struct Row {
        void (*breakToken)(FakeToken&);
        void (*setUp)();
        const char* text;
        const char* words;              // a line of its own after googletest's report, if any
        // The default is kFailure's description. Rows whose answer comes without a token call
        // override it, for example "3 0x3" for CKR_SLOT_ID_INVALID and "512 0x200" for
        // CKR_FUNCTION_REJECTED.
        const char* isCkr = "48 0x30"; // IsCkr's description of the answer, for IsCkrOk(...)
    };
    constexpr auto noSlotOpenSession =
        "CKR_SLOT_ID_INVALID (0x3), without calling C_OpenSession: no slot holds a token";
    const Row rows[] = {
        // The library's own C_GetFunctionList, the first step, has no words.
        {[](FakeToken& f) { f.C_GetFunctionList = Answer{kFailure}; }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == C_GetFunctionList(&m_pFList)", nullptr},
        {[](FakeToken& f) { f.C_Initialize = Answer{kFailure}; }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == Initialize(&initArgs)", "C_Initialize answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_GetSlotList = Answer{kFailure}; }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == GetSlotList(CK_TRUE)", "C_GetSlotList answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_OpenSession = Answer{kFailure}; }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == OpenSession()", "C_OpenSession answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_Login = Answer{kFailure}; }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == LogonUser()", "C_Login answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_GetMechanismList = Answer{kFailure}; },
         libC_GTest_P11::SetUpTestCase, "CKR_OK == GetMechanismList()",
         "C_GetMechanismList answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_GetFunctionList = Answer{kFailure}; },
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(C_GetFunctionList(&m_pFList))", nullptr},
        {[](FakeToken& f) { f.C_Initialize = Answer{kFailure}; },
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(Initialize(&initArgs))",
         "C_Initialize answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_GetSlotList = Answer{kFailure}; },
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(GetSlotList(CK_TRUE))",
         "C_GetSlotList answered CKR_DEVICE_ERROR (0x30)"},
        {[](FakeToken& f) { f.C_GetMechanismList = Answer{kFailure}; },
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(GetMechanismList())",
         "C_GetMechanismList answered CKR_DEVICE_ERROR (0x30)"},

        // No slot holds a token: the set-ups stop at the first step that needs one, which
        // answers without a call.
        {[](FakeToken&) { ListSlots({}); }, libC_GTest_P11::SetUpTestCase,
         "CKR_OK == OpenSession()", noSlotOpenSession},
        {[](FakeToken&) { ListSlots({}); }, libC_GTest_Fallback::SetUpTestCase,
         "CKR_OK == OpenSession()", noSlotOpenSession},
        {[](FakeToken&) { ListSlots({}); }, libC_GTest_Sessions::SetUpTestCase,
         "IsCkrOk(GetMechanismList())",
         "CKR_SLOT_ID_INVALID (0x3), without calling C_GetMechanismList: no slot holds a token",
         "3 0x3"},
        // The same answer from the token itself is the token's.
        {[](FakeToken& f) { f.C_OpenSession = Answer{CKR_SLOT_ID_INVALID}; },
         libC_GTest_P11::SetUpTestCase, "CKR_OK == OpenSession()",
         "C_OpenSession answered CKR_SLOT_ID_INVALID (0x3)"},

        // No function list, though C_GetFunctionList answered CKR_OK.
        {GiveNoFunctionList,
         libC_GTest_P11::SetUpTestCase, "CKR_OK == Initialize(&initArgs)",
         "CKR_FUNCTION_REJECTED (0x200), without calling C_Initialize: no function list"},
        {GiveNoFunctionList,
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(Initialize(&initArgs))",
         "CKR_FUNCTION_REJECTED (0x200), without calling C_Initialize: no function list",
         "512 0x200"},

        // The words name the call that gave the answer: the slot list's second call, the
        // last mechanism's record.
        {[](FakeToken& f) { ListSlotThenAnswer(f, CKR_BUFFER_TOO_SMALL); },
         libC_GTest_P11::SetUpTestCase, "CKR_OK == GetSlotList(CK_TRUE)",
         "C_GetSlotList answered CKR_BUFFER_TOO_SMALL (0x150)"},
        {[](FakeToken& f) {
             f.C_GetMechanismList = [](CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
                 *count = 1;
                 if (list != NULL_PTR)
                     list[0] = CKM_SHA256;
                 return static_cast<CK_RV>(CKR_OK);
             };
             f.C_GetMechanismInfo = Answer{CKR_MECHANISM_INVALID};
         },
         libC_GTest_Sessions::SetUpTestCase, "IsCkrOk(GetMechanismList())",
         "C_GetMechanismInfo answered CKR_MECHANISM_INVALID (0x70)", "112 0x70"},
    };
    // Each row starts from a reset fake with one slot (3) holding a token, so the set-ups get past
    // the slot list unless the row breaks it.
    for (const Row& row : rows) {
        ResetFakeToken();
        ListSlots({3});
        row.breakToken(Fake());
        const auto failures = RecordFailures(row.setUp);
        // The words take a line of their own after googletest's report, so they get a leading
        // newline; a row with no words expects the report alone.
        const std::string words = row.words == nullptr ? "" : std::string("\n") + row.words;
        // A set-up stops at its first failure, so exactly one is recorded, and it must be fatal.
        ASSERT_EQ(1u, failures.size()) << row.text << words;
        EXPECT_TRUE(failures[0].fatal) << row.text;
        const std::string text = row.text;
        // rfind(..., 0) == 0 is a prefix test. An IsCkrOk(...) expression fails with IsCkr's
        // description, while "CKR_OK == ..." is a plain boolean.
        const std::string report = text.rfind("IsCkrOk", 0) == 0 ? IsOk(text, row.isCkr) : IsTrue(text);
        EXPECT_EQ(report + words, failures[0].message);
    }
}

TEST_F(FailureTexts, SuiteTearDownNamesTheFinalisation)
{
    // The finalisation's failure carries no words after googletest's report.
    Fake().C_Finalize = Answer{kFailure};
    const auto failures = RecordFailures(libC_GTest_P11::TearDownTestCase);
    ASSERT_EQ(1u, failures.size());
    EXPECT_TRUE(failures[0].fatal);
    EXPECT_EQ(IsTrue("CKR_OK == Finalize()"), failures[0].message);
}

// One run of a shared routine against a token that fails as `breakToken` says, and the
// reports its checks must make, in order.
struct RoutineRow {
    // name labels a row in failure output, breakToken sets up the failure, run calls the routine,
    // and reports lists the expected messages in order.
    const char* name;
    void (*breakToken)(FakeToken&);
    void (*run)();
    std::vector<std::string> reports;
};

std::vector<CK_BYTE>& Data()
{
    // It is large enough for every length the runs pass (at most 16384 + 1), and static so that
    // its buffer outlives each run.
    static std::vector<CK_BYTE> data(2 * 16384 + 1, 0x5A);
    return data;
}

void FailEverything(FakeToken& fake)
{
    // Every call that a row does not set answers kFailure.
    fake.defaultResult = kFailure;
}

void FailAllButSignInit(FakeToken& fake)
{
    // Letting C_SignInit pass takes SignVerifyMultiPart past its init, so all eight later steps
    // report and the routine runs to its end.
    fake.defaultResult = kFailure;
    fake.C_SignInit = Answer{CKR_OK};
}

// The point's length query succeeds, its read and the derivation fail.
// The point's length comes back, its value does not (nothing is derived then).
void FailPointRead(FakeToken& fake)
{
    // The same answers serve DeriveAESKey's value read in the DH test: its length read passes and
    // its value read fails.
    fake.defaultResult = kFailure;
    fake.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes,
                                  CK_ULONG) {
        attributes[0].ulValueLen = 5;
        return attributes[0].pValue == NULL_PTR ? CKR_OK : kFailure;
    };
}

// The point is read, the derivation fails.
void FailDerivation(FakeToken& fake)
{
    fake.defaultResult = kFailure;
    fake.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes,
                                  CK_ULONG) {
        // The point is a single byte, 0x04, so the routine gets as far as C_DeriveKey, which
        // answers kFailure.
        attributes[0].ulValueLen = 1;
        if (attributes[0].pValue != NULL_PTR)
            *static_cast<CK_BYTE*>(attributes[0].pValue) = 0x04;
        return static_cast<CK_RV>(CKR_OK);
    };
}

void RunDeriveEC()
{
    CK_OBJECT_HANDLE newKey = 0;
    // newKey is there only for the routine to fill and is not read afterwards.
    libC_GTest_P11::DeriveEC(1, 2, 3, Data().data(), 20, newKey);
}

template <CK_RV (*Routine)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                           CK_ULONG, CK_ULONG_PTR, CK_BYTE_PTR*)>
void RunChunked()
{
    CK_MECHANISM mechanism = {CKM_AES_ECB, NULL_PTR, 0};
    CK_BYTE_PTR pOut = NULL_PTR;
    CK_ULONG ulOut = 0;
    Routine(1, &mechanism, 2, Data().data(), 1, &ulOut, &pOut);
    // A buffer the routine allocated is freed with delete[], whether or not the run failed.
    delete[] pOut;
}

template <CK_RV (*Routine)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                           CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR*, CK_ULONG&)>
void RunSignVerify()
{
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL_PTR, 0};
    CK_BYTE_PTR pSignature = NULL_PTR;
    CK_ULONG ulSignature = 0;
    // Passing 16384 + 1 bytes makes the multipart routine send one 0x4000 update and a one-byte
    // rest, which gives the two update reports of each direction.
    Routine(1, &mechanism, 2, 3, Data().data(), 16384 + 1, &pSignature, ulSignature);
    delete[] pSignature;
}

// The shared routines check with non-fatal EXPECT_EQ, so one run reports every failing call in
// order, each with its expression exactly as the source spells it, including the space after "("
// in the multi-line calls.
TEST_F(FailureTexts, SharedRoutinesNameEachFailingCall)
{
    // With every call failing, each sign-verify routine reports only its init. Later steps are
    // therefore reached by breaking one call at a time, or by letting only C_SignInit pass.
    const RoutineRow rows[] = {
        {"DigestData", FailEverything,
         [] {
             CK_BYTE_PTR pDigest = NULL_PTR;
             CK_ULONG ulDigest = 0;
             libC_GTest_P11::DigestData(CKM_SHA256, Data().data(), 10, &pDigest, &ulDigest);
             delete[] pDigest;
         },
         {EqualsOk("rv = m_pFList->C_DigestInit(m_hSession, &m_mechanism)"),
          EqualsOk("rv = m_pFList->C_Digest(m_hSession, pInData, pulInSize, nullptr, pulOutSize)"),
          EqualsOk("rv = m_pFList->C_Digest(m_hSession, pInData, pulInSize, *ppOutData, pulOutSize)")}},
        {"ChunkedEncrypt", FailEverything, RunChunked<libC_GTest_P11::ChunkedEncrypt>,
         {EqualsOk("rv = m_pFList->C_EncryptInit(hSession, pMechanism, keyHandle)"),
          EqualsOk("rv = m_pFList->C_EncryptUpdate( hSession, pPlainTextPointer, ulInDataLen, nullptr, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_EncryptUpdate( hSession, pPlainTextPointer, ulInDataLen, pEncryptedData, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_EncryptFinal( hSession, nullptr, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_EncryptFinal( hSession, pEncryptedData, &ulOutDataLen)")}},
        {"ChunkedDecrypt", FailEverything, RunChunked<libC_GTest_P11::ChunkedDecrypt>,
         {EqualsOk("rv = m_pFList->C_DecryptInit(hSession, pMechanism, keyHandle)"),
          EqualsOk("rv = m_pFList->C_DecryptUpdate( hSession, pDataPointer, ulInDataLen, nullptr, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_DecryptUpdate( hSession, pDataPointer, ulInDataLen, pDecryptedData, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_DecryptFinal( hSession, nullptr, &ulOutDataLen)"),
          EqualsOk("rv = m_pFList->C_DecryptFinal( hSession, pDecryptedData, &ulOutDataLen)")}},
        {"SignVerifySinglePart: init", FailEverything,
         RunSignVerify<libC_GTest_P11::SignVerifySinglePart>,
         {EqualsOk("rv = m_pFList->C_SignInit(hSession, pMechanism, privateKeyHandle)")}},
        {"SignVerifySinglePart: length",
         [](FakeToken& f) { f.C_Sign = Answer{kFailure}; },
         RunSignVerify<libC_GTest_P11::SignVerifySinglePart>,
         {EqualsOk("rv = m_pFList->C_Sign(hSession, pData, ulDataLength, nullptr, &ulOutDataLength)")}},
        {"SignVerifySinglePart: sign",
         [](FakeToken& f) {
             f.C_Sign = [](CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR) {
                 return out == NULL_PTR ? CKR_OK : kFailure;
             };
         },
         RunSignVerify<libC_GTest_P11::SignVerifySinglePart>,
         {EqualsOk("rv = m_pFList->C_Sign(hSession, pData, ulDataLength, *pOutData, &ulOutDataLength)")}},
        {"SignVerifySinglePart: verify init",
         [](FakeToken& f) { f.C_VerifyInit = Answer{kFailure}; },
         RunSignVerify<libC_GTest_P11::SignVerifySinglePart>,
         {EqualsOk("rv = m_pFList->C_VerifyInit(hSession, pMechanism, publicKeyHandle)")}},
        {"SignVerifySinglePart: verify",
         [](FakeToken& f) { f.C_Verify = Answer{kFailure}; },
         RunSignVerify<libC_GTest_P11::SignVerifySinglePart>,
         {EqualsOk("rv = m_pFList->C_Verify(hSession, pData, ulDataLength, *pOutData, ulOutDataLength)")}},
        {"SignVerifyMultiPart: init", FailEverything,
         RunSignVerify<libC_GTest_P11::SignVerifyMultiPart>,
         {EqualsOk("rv = m_pFList->C_SignInit(hSession, pMechanism, privateKeyHandle)")}},
        {"SignVerifyMultiPart: the rest", FailAllButSignInit,
         RunSignVerify<libC_GTest_P11::SignVerifyMultiPart>,
         {EqualsOk("rv = m_pFList->C_SignUpdate(hSession, &pData[ulOffset], 0x4000)"),
          EqualsOk("rv = m_pFList->C_SignUpdate(hSession, &pData[ulOffset], ulDataLeft)"),
          EqualsOk("rv = m_pFList->C_SignFinal(hSession, nullptr, &ulOutDataLength)"),
          EqualsOk("rv = m_pFList->C_SignFinal(hSession, *pOutData, &ulOutDataLength)"),
          EqualsOk("rv = m_pFList->C_VerifyInit(hSession, pMechanism, publicKeyHandle)"),
          EqualsOk("rv = m_pFList->C_VerifyUpdate(hSession, &pData[ulOffset], 0x4000)"),
          EqualsOk("rv = m_pFList->C_VerifyUpdate(hSession, &pData[ulOffset], ulDataLeft)"),
          EqualsOk("rv = m_pFList->C_VerifyFinal(hSession, *pOutData, ulOutDataLength)")}},
        {"DeriveEC: the point", FailPointRead, RunDeriveEC,
         {EqualsOk("rv = m_pFList->C_GetAttributeValue( sessionHandle, handlePublicKey, attribute, sizeof(attribute) / sizeof(CK_ATTRIBUTE))")}},
        {"DeriveEC: the derivation", FailDerivation, RunDeriveEC,
         {EqualsOk("rv = m_pFList->C_DeriveKey( sessionHandle, &mechanism, handlePrivateKey, keyAttributes, sizeof(keyAttributes) / sizeof(CK_ATTRIBUTE), &newKey)")}},
    };
    // Besides matching the texts, every recorded failure of a shared routine must be non-fatal.
    for (const RoutineRow& row : rows) {
        ResetFakeToken();
        row.breakToken(Fake());
        const auto failures = RecordFailures(row.run);
        EXPECT_EQ(row.reports, Messages(failures)) << row.name;
        for (const RecordedFailure& failure : failures)
            EXPECT_FALSE(failure.fatal) << row.name;
    }
}

TEST_F(FailureTexts, ReadersNameTheRefusedRead)
{
    // The DSA and DH key readers go on after their public read fails and report the private read
    // as an equality with CKR_OK. ReadRSAPrivateObject also accepts CKR_ATTRIBUTE_SENSITIVE, so
    // its report is the plain disjunction.
    const RoutineRow rows[] = {
        {"ReadRSAPublicObject", FailEverything, [] { libC_GTest_P11::ReadRSAPublicObject(1, 2); },
         {IsOk("IsCkrOk(rv)")}},
        {"ReadRSAPrivateObject", FailEverything, [] { libC_GTest_P11::ReadRSAPrivateObject(1, 2); },
         {IsTrue("(CKR_OK == rv) || (CKR_ATTRIBUTE_SENSITIVE == rv)")}},
        {"ReadDSADomainParameterObjects", FailEverything,
         [] { libC_GTest_P11::ReadDSADomainParameterObjects(1, 2); },
         {IsOk("IsCkrOk(GetAttributeValuesWithAllocation( sessionHandle, handleObject, publicAttribute, sizeof(publicAttribute) / sizeof(CK_ATTRIBUTE)))")}},
        {"ReadDSAKeyObjects", FailEverything, [] { libC_GTest_P11::ReadDSAKeyObjects(1, 2, 3); },
         {IsOk("IsCkrOk(GetAttributeValuesWithAllocation( sessionHandle, handlePublicKey, publicAttribute, sizeof(publicAttribute) / sizeof(CK_ATTRIBUTE)))"),
          EqualsOk("GetAttributeValuesWithAllocation( sessionHandle, handlePrivateKey, privateAttribute, sizeof(privateAttribute) / sizeof(CK_ATTRIBUTE))")}},
        {"ReadDHDomainParameterObjects", FailEverything,
         [] { libC_GTest_P11::ReadDHDomainParameterObjects(1, 2); },
         {IsOk("IsCkrOk(GetAttributeValuesWithAllocation( sessionHandle, handleObject, publicAttribute, sizeof(publicAttribute) / sizeof(CK_ATTRIBUTE)))")}},
        {"ReadDHKeyObjects", FailEverything, [] { libC_GTest_P11::ReadDHKeyObjects(1, 2, 3); },
         {IsOk("IsCkrOk(GetAttributeValuesWithAllocation( sessionHandle, handlePublicKey, publicAttribute, sizeof(publicAttribute) / sizeof(CK_ATTRIBUTE)))"),
          EqualsOk("GetAttributeValuesWithAllocation( sessionHandle, handlePrivateKey, privateAttribute, sizeof(privateAttribute) / sizeof(CK_ATTRIBUTE))")}},
        {"ReadECObjects", FailEverything, [] { libC_GTest_P11::ReadECObjects(1, 2, 3); },
         {IsOk("IsCkrOk(GetAttributeValuesWithAllocation( sessionHandle, handlePublicKey, publicAttribute, sizeof(publicAttribute) / sizeof(CK_ATTRIBUTE)))")}},
    };
    for (const RoutineRow& row : rows) {
        ResetFakeToken();
        row.breakToken(Fake());
        // Fatality is not checked for the readers, only the texts and their order.
        EXPECT_EQ(row.reports, Messages(RecordFailures(row.run))) << row.name;
    }
}

// Every attribute read answers a one-byte value; every other call answers kFailure.
void ReadOneByteValues(FakeToken& fake)
{
    // Every requested attribute gets one byte, 0x02, so the DH routines pass their reads and fail
    // at the following call.
    fake.defaultResult = kFailure;
    fake.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes,
                                  CK_ULONG count) {
        for (CK_ULONG i = 0; i < count; ++i) {
            attributes[i].ulValueLen = 1;
            if (attributes[i].pValue != NULL_PTR)
                *static_cast<CK_BYTE*>(attributes[i].pValue) = 0x02;
        }
        return static_cast<CK_RV>(CKR_OK);
    };
}

void RunDHKeyPair()
{
    // The entry gives the key-pair mechanism sizes 512 to 2048, and the member pointer picks the
    // minimum as the size the routine uses. ResetFixtureState clears the map after each test.
    libC_GTest_P11::m_mechInfos[CKM_DH_PKCS_KEY_PAIR_GEN].reset(new CK_MECHANISM_INFO{512, 2048, 0});
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    DomainParameterKeys::GenerateDHKeyPair(5, &CK_MECHANISM_INFO::ulMinKeySize, publicKey, privateKey);
}

void RunDHDerivation()
{
    // The entry gives the AES key-generation mechanism sizes 16 to 32 for the derived key.
    libC_GTest_P11::m_mechInfos[CKM_AES_KEY_GEN].reset(new CK_MECHANISM_INFO{16, 32, 0});
    DomainParameterKeys::DeriveAESKey(21, 22);
}

// The DH key-pair and derivation routines report a refused call with IsCkr's description of
// the answer; only the derivation's first read is an equality with CKR_OK. Each failure but
// the second read of the public value ends the routine.
TEST_F(FailureTexts, DHRoutinesNameTheRefusedCall)
{
    struct Row {
        RoutineRow routine;
        // States whether every failure the row records must be fatal. Only the second read of the
        // public value is non-fatal, so the routine goes on after it.
        bool fatal;
    };
    const Row rows[] = {
        {{"GenerateDHKeyPair: the domain values", FailEverything, RunDHKeyPair,
          {IsOk("IsCkrOk(m_pFList->C_GetAttributeValue(m_hSession, domainHandle, m_dhParamTemplate, DH_ATTRIBUTE_CNT))")}},
         true},
        {{"GenerateDHKeyPair: the key pair", ReadOneByteValues, RunDHKeyPair,
          {IsOk("IsCkrOk(m_pFList->C_GenerateKeyPair(m_hSession, &mechanism, m_dhPublicParamTemplate, DH_PUBLIC_KEY_GEN_ATT_CNT, m_dhPrivateParamTemplate, DH_PRIVATE_KEY_GEN_ATT_CNT, &publicKeyHandle, &privateKeyHandle))")}},
         true},
        {{"DeriveAESKey: the length", FailEverything, RunDHDerivation, {EqualsOk("rv")}}, true},
        {{"DeriveAESKey: the value", FailPointRead, RunDHDerivation, {IsOk("IsCkrOk(rv)")}}, false},
        {{"DeriveAESKey: the derivation", ReadOneByteValues, RunDHDerivation,
          {IsOk("IsCkrOk(m_pFList->C_DeriveKey(m_hSession, &mechanism, privateKeyHandle, attributes, 14, &h_newKey))")}},
         true},
    };
    for (const Row& row : rows) {
        ResetFakeToken();
        row.routine.breakToken(Fake());
        const auto failures = RecordFailures(row.routine.run);
        // The expected reports mix forms: "DeriveAESKey: the length" expects EqualsOk("rv"), the
        // routine's one equality check, while the other rows expect IsCkr descriptions.
        EXPECT_EQ(row.routine.reports, Messages(failures)) << row.routine.name;
        for (const RecordedFailure& failure : failures)
            EXPECT_EQ(row.fatal, failure.fatal) << row.routine.name;
    }
}

} // namespace
