// Raw and PKCS#1 RSA input beyond the key's block.
#include "module_guards.h"

#include <string>

namespace zorvel::test {
namespace {

// DecryptByPublicKey: the raw public-key operation that the stand-in runs as an encryption.
enum class RsaCall { Encrypt, Decrypt, DecryptByPublicKey, Sign, Verify };

struct RsaInputCase {
  const char *name;
  CK_MECHANISM_TYPE mechanism;
  RsaCall call;
  CK_ULONG inputLength;  // C_Verify: the data; its signature is a block of the modulus length
  CK_RV expected;        // the module's answer where it gives one, measured on SoftHSM2 2.6.1
};

// SoftHSM2 ends the process (status 5) on the X.509 encryption, signature and verification
// rows of 129 bytes, and answers CKR_GENERAL_ERROR to the other refused ones. The inputs
// are zero bytes, a value below any modulus. (SoftHSM2 makes no raw signature with a
// private key whose modulus carries a leading zero byte: CKR_GENERAL_ERROR, whatever the
// length.)
const RsaInputCase kRsaInputCases[] = {
    {"X.509 encryption of the modulus length", CKM_RSA_X_509, RsaCall::Encrypt, 128, CKR_OK},
    {"X.509 encryption of fewer bytes", CKM_RSA_X_509, RsaCall::Encrypt, 100, CKR_OK},
    {"X.509 encryption of a byte more", CKM_RSA_X_509, RsaCall::Encrypt, 129, CKR_DATA_LEN_RANGE},
    {"X.509 encryption of two bytes more", CKM_RSA_X_509, RsaCall::Encrypt, 130, CKR_DATA_LEN_RANGE},
    {"X.509 signature of a byte more", CKM_RSA_X_509, RsaCall::Sign, 129, CKR_DATA_LEN_RANGE},
    {"X.509 signature of two bytes more", CKM_RSA_X_509, RsaCall::Sign, 130, CKR_DATA_LEN_RANGE},
    {"X.509 verification of a byte more", CKM_RSA_X_509, RsaCall::Verify, 129, CKR_DATA_LEN_RANGE},
    {"X.509 decryption of a byte more", CKM_RSA_X_509, RsaCall::Decrypt, 129, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"X.509 public-key decryption of the modulus length", CKM_RSA_X_509, RsaCall::DecryptByPublicKey, 128, CKR_OK},
    {"X.509 public-key decryption of a byte more", CKM_RSA_X_509, RsaCall::DecryptByPublicKey, 129,
     CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"X.509 encryption of a megabyte", CKM_RSA_X_509, RsaCall::Encrypt, 1 << 20, CKR_DATA_LEN_RANGE},
    {"PKCS#1 encryption of 117 bytes", CKM_RSA_PKCS, RsaCall::Encrypt, 117, CKR_OK},
    {"PKCS#1 encryption of 118 bytes", CKM_RSA_PKCS, RsaCall::Encrypt, 118, CKR_DATA_LEN_RANGE},
    {"PKCS#1 signature of 117 bytes", CKM_RSA_PKCS, RsaCall::Sign, 117, CKR_OK},
    {"PKCS#1 signature of 118 bytes", CKM_RSA_PKCS, RsaCall::Sign, 118, CKR_DATA_LEN_RANGE},
    {"PKCS#1 decryption of a byte more", CKM_RSA_PKCS, RsaCall::Decrypt, 129, CKR_ENCRYPTED_DATA_LEN_RANGE},
};

// The Init for the call, with the key the module takes for it.
CK_RV initFor(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, RsaCall call, CK_MECHANISM_PTR mechanism,
              CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
  switch (call) {
    case RsaCall::Encrypt: return f->C_EncryptInit(session, mechanism, publicKey);
    case RsaCall::Decrypt: return f->C_DecryptInit(session, mechanism, privateKey);
    case RsaCall::DecryptByPublicKey: return f->C_DecryptInit(session, mechanism, publicKey);
    case RsaCall::Sign: return f->C_SignInit(session, mechanism, privateKey);
    case RsaCall::Verify: return f->C_VerifyInit(session, mechanism, publicKey);
  }
  return CKR_GENERAL_ERROR;
}

CK_RV runOn(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, RsaCall call, Bytes &input) {
  Bytes output(kModulusLength);
  CK_ULONG outputLength = output.size();
  switch (call) {
    case RsaCall::Encrypt: return f->C_Encrypt(session, input.data(), input.size(), output.data(), &outputLength);
    case RsaCall::Decrypt:
    case RsaCall::DecryptByPublicKey:
      return f->C_Decrypt(session, input.data(), input.size(), output.data(), &outputLength);
    case RsaCall::Sign: return f->C_Sign(session, input.data(), input.size(), output.data(), &outputLength);
    case RsaCall::Verify: return f->C_Verify(session, input.data(), input.size(), output.data(), output.size());
  }
  return CKR_GENERAL_ERROR;
}

// The answer of a call on the active operation and, after a refusal, that the operation
// has ended: a second Init of the family is taken (the module answers CKR_OPERATION_ACTIVE
// while it still runs one), else that Init's answer.
CK_RV answerThenInitAgain(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, RsaCall call, CK_MECHANISM_PTR mechanism,
                          CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey, CK_RV answer) {
  if (answer == CKR_OK) return answer;
  const CK_RV again = initFor(f, session, call, mechanism, publicKey, privateKey);
  return again == CKR_OK ? answer : again;
}

// The call's answer, and after a refusal that the operation has ended.
// The key is sized by its modulus' value: a modulus written with a leading zero byte gives
// the same answers (SoftHSM2, which sizes it so too, ended the process on the 129-byte
// rows, and on ending the operation with a block as long as the attribute), and so does
// one behind more zero bytes than the stand-in's first read of the modulus has room for.
TEST_F(ModuleGuards, RsaInputBeyondTheBlockGetsItsAnswerAndEndsTheOperation) {
  CK_OBJECT_HANDLE zeroLedPublic = CK_INVALID_HANDLE, zeroLedPrivate = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, createRsaKeyPairWithLeadingZero(f, session, kModulusLength * 8, &zeroLedPublic, &zeroLedPrivate));
  CK_OBJECT_HANDLE longPublic = CK_INVALID_HANDLE, longPrivate = CK_INVALID_HANDLE;
  constexpr CK_ULONG kBeyondTheRoom = 16384 / 8 + 64;
  ASSERT_CKR(CKR_OK, createRsaKeyPairWithLeadingZero(f, session, kModulusLength * 8, &longPublic, &longPrivate,
                                                     kBeyondTheRoom));
  const struct {
    const char *name;
    CK_OBJECT_HANDLE publicKey, privateKey;
  } keyPairs[] = {{"generated key", publicKey, privateKey},
                  {"modulus with a leading zero byte", zeroLedPublic, zeroLedPrivate},
                  {"modulus behind more zero bytes than a 16384-bit modulus has", longPublic, longPrivate}};
  for (const auto &keys : keyPairs) {
    for (const RsaInputCase &c : kRsaInputCases) {
      SCOPED_TRACE(std::string(keys.name) + ": " + c.name);
      EXPECT_TRUE(answersInChild(c.expected, [&] {
        CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
        CK_RV rv = initFor(f, session, c.call, &mechanism, keys.publicKey, keys.privateKey);
        if (rv != CKR_OK) return rv;
        Bytes input(c.inputLength, 0);
        return answerThenInitAgain(f, session, c.call, &mechanism, keys.publicKey, keys.privateKey,
                                   runOn(f, session, c.call, input));
      }));
    }
  }
}

// What the caller does between the Init and the oversized call.
enum class Interruption {
  Final,              // C_*Final, which the module answers with an error
  Update,             // C_*Update of a few bytes, likewise
  SecondInitThenFinal // an Init the module refuses (CKR_OPERATION_ACTIVE), then C_*Final
};

CK_RV interrupt(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, RsaCall call, Interruption interruption,
                CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
  Bytes part(16, 0), output(kModulusLength);
  CK_ULONG outputLength = output.size();
  if (interruption == Interruption::SecondInitThenFinal) {
    const CK_RV rv = initFor(f, session, call, mechanism, publicKey, privateKey);
    if (rv != CKR_OPERATION_ACTIVE) return rv;
  }
  const bool update = interruption == Interruption::Update;
  switch (call) {
    case RsaCall::Encrypt:
      return update ? f->C_EncryptUpdate(session, part.data(), part.size(), output.data(), &outputLength)
                    : f->C_EncryptFinal(session, output.data(), &outputLength);
    case RsaCall::Decrypt:
    case RsaCall::DecryptByPublicKey:
      return update ? f->C_DecryptUpdate(session, part.data(), part.size(), output.data(), &outputLength)
                    : f->C_DecryptFinal(session, output.data(), &outputLength);
    case RsaCall::Sign:
      return update ? f->C_SignUpdate(session, part.data(), part.size())
                    : f->C_SignFinal(session, output.data(), &outputLength);
    case RsaCall::Verify:
      return update ? f->C_VerifyUpdate(session, part.data(), part.size())
                    : f->C_VerifyFinal(session, output.data(), output.size());
  }
  return CKR_GENERAL_ERROR;
}

// An Update or Final of a single-part mechanism, which the module answers with an error,
// then a single-part call of a block and a byte: the stand-in follows the operation the
// module holds. SoftHSM2 2.6.1 answers the Finals with CKR_OPERATION_NOT_INITIALIZED and
// keeps its operation, as it keeps it on the encryption's and decryption's Updates, so the
// oversized call still meets the guard (without it, status 5 in the module for the
// encryption, signature and verification); it ends its operation on the signature's and
// verification's Updates, so the call meets none.
TEST_F(ModuleGuards, RsaInputBeyondTheBlockIsRefusedWhateverCallsCameBetween) {
  const struct {
    const char *name;
    RsaCall call;
    Interruption interruption;
    CK_RV expected;
  } cases[] = {
      {"encryption, Final", RsaCall::Encrypt, Interruption::Final, CKR_DATA_LEN_RANGE},
      {"decryption, Final", RsaCall::Decrypt, Interruption::Final, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"public-key decryption, Final", RsaCall::DecryptByPublicKey, Interruption::Final, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"signature, Final", RsaCall::Sign, Interruption::Final, CKR_DATA_LEN_RANGE},
      {"verification, Final", RsaCall::Verify, Interruption::Final, CKR_DATA_LEN_RANGE},
      {"encryption, second Init, Final", RsaCall::Encrypt, Interruption::SecondInitThenFinal, CKR_DATA_LEN_RANGE},
      {"signature, second Init, Final", RsaCall::Sign, Interruption::SecondInitThenFinal, CKR_DATA_LEN_RANGE},
      {"verification, second Init, Final", RsaCall::Verify, Interruption::SecondInitThenFinal, CKR_DATA_LEN_RANGE},
      {"encryption, Update", RsaCall::Encrypt, Interruption::Update, CKR_DATA_LEN_RANGE},
      {"decryption, Update", RsaCall::Decrypt, Interruption::Update, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"signature, Update", RsaCall::Sign, Interruption::Update, CKR_OPERATION_NOT_INITIALIZED},
      {"verification, Update", RsaCall::Verify, Interruption::Update, CKR_OPERATION_NOT_INITIALIZED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(answersInChild(c.expected, [&] {
      CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
      const CK_RV rv = initFor(f, session, c.call, &mechanism, publicKey, privateKey);
      if (rv != CKR_OK) return rv;
      interrupt(f, session, c.call, c.interruption, &mechanism, publicKey, privateKey);
      Bytes input(kModulusLength + 1, 0);
      return answerThenInitAgain(f, session, c.call, &mechanism, publicKey, privateKey,
                                 runOn(f, session, c.call, input));
    }));
  }
}

// A modulus of a few bytes bounds the input too (SoftHSM2 exited with status 5 on raw data
// longer than it): raw RSA takes at most its length, PKCS#1 nothing.
TEST_F(ModuleGuards, RsaInputBeyondTheBlockOfASmallModulusIsRefused) {
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE modulus[] = {0x0B, 0x6F}, exponent[] = {3};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_MODULUS, modulus, sizeof modulus},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, f->C_CreateObject(session, tmpl, 5, &key));
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG inputLength;
  } cases[] = {{CKM_RSA_X_509, 3}, {CKM_RSA_X_509, 16}, {CKM_RSA_PKCS, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inputLength);
    EXPECT_TRUE(answersInChild(CKR_DATA_LEN_RANGE, [&] {
      CK_MECHANISM mechanism = {c.mechanism, nullptr, 0};
      const CK_RV rv = f->C_EncryptInit(session, &mechanism, key);
      if (rv != CKR_OK) return rv;
      Bytes input(c.inputLength, 0), output(16);
      CK_ULONG outputLength = output.size();
      return f->C_Encrypt(session, input.data(), input.size(), output.data(), &outputLength);
    }));
  }
}

// A length query answers the length whatever the input, and keeps the operation.
TEST_F(ModuleGuards, RsaLengthQueryIsAnsweredBeforeTheInputIsJudged) {
  CK_MECHANISM mechanism = {CKM_RSA_X_509, nullptr, 0};
  ASSERT_CKR(CKR_OK, f->C_EncryptInit(session, &mechanism, publicKey));
  Bytes input(kModulusLength + 1, 0), output(kModulusLength);
  CK_ULONG length = 0;
  ASSERT_CKR(CKR_OK, f->C_Encrypt(session, input.data(), input.size(), nullptr, &length));
  EXPECT_EQ(kModulusLength, length);
  input.resize(kModulusLength);
  EXPECT_CKR(CKR_OK, f->C_Encrypt(session, input.data(), input.size(), output.data(), &length));
}

}  // namespace
}  // namespace zorvel::test
