// The guard table test: input that the backend module would answer by ending the
// application (SoftHSM2 exits or dies of SIGSEGV on it) gets the PKCS#11 answer from the
// stand-in instead. Each call runs in a child process, so that a regression shows as that
// row's failure, with how the child ended, rather than as the end of the whole program.
#ifndef ZORVEL_TESTS_TOKEN_MODULE_GUARDS_H
#define ZORVEL_TESTS_TOKEN_MODULE_GUARDS_H

#include "standin_test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace zorvel::test {

using Bytes = std::vector<CK_BYTE>;

// Whether call, run in a child process, answers expected; else how the child ended.
::testing::AssertionResult answersInChild(CK_RV expected, const std::function<CK_RV()> &call);

constexpr CK_ULONG kModulusLength = 128;

// The template of a session secret key of a type and a length, for the calls that make
// one from a mechanism (C_DeriveKey, C_UnwrapKey).
class SecretKeyTemplate {
 public:
  SecretKeyTemplate(CK_KEY_TYPE type, CK_ULONG length) : type_(type), length_(length) {}
  SecretKeyTemplate(const SecretKeyTemplate &) = delete;
  SecretKeyTemplate &operator=(const SecretKeyTemplate &) = delete;
  CK_ATTRIBUTE_PTR data() { return attributes_; }
  CK_ULONG size() const { return sizeof attributes_ / sizeof attributes_[0]; }

 private:
  CK_OBJECT_CLASS class_ = CKO_SECRET_KEY;
  CK_KEY_TYPE type_;
  CK_ULONG length_;
  CK_ATTRIBUTE attributes_[3] = {{CKA_CLASS, &class_, sizeof class_},
                                 {CKA_KEY_TYPE, &type_, sizeof type_},
                                 {CKA_VALUE_LEN, &length_, sizeof length_}};
};

// The module's GCM record: CK_GCM_PARAMS with the IV length in bits besides.
struct GcmParamsWithIvBits {
  CK_BYTE_PTR pIv;
  CK_ULONG ulIvLen;
  CK_ULONG ulIvBits;
  CK_BYTE_PTR pAAD;
  CK_ULONG ulAADLen;
  CK_ULONG ulTagBits;
};

// A logged-in session with an RSA key pair of kModulusLength bytes that encrypts, decrypts,
// signs and verifies.
class ModuleGuards : public LoggedInSession {
 protected:
  void SetUp() override;

  // A session AES key of 16 bytes, extractable, that permits the given uses.
  CK_OBJECT_HANDLE aesKeyFor(const std::vector<CK_ATTRIBUTE_TYPE> &uses);
  // A session secret key made by the generation mechanism, of valueLength bytes where the
  // mechanism takes a length, that permits the given uses.
  CK_OBJECT_HANDLE secretKeyFor(CK_MECHANISM_TYPE generationMechanism, CK_ULONG valueLength,
                                const std::vector<CK_ATTRIBUTE_TYPE> &uses);

  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
};

}  // namespace zorvel::test

#endif
