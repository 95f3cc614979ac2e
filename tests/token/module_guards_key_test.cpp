// Keys the module could not use: made from components it cannot load (by C_CreateObject,
// a key-pair generation, an unwrap or a derivation), or of another type than the mechanism
// works with.
#include "module_guards.h"
#include "pkey_numbers.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

namespace zorvel::test {
namespace {

// PKCS#11 3.0 values the module has: the Edwards-curve keys, their generation and EdDSA.
constexpr CK_KEY_TYPE kEdwardsKey = 0x40;
constexpr CK_MECHANISM_TYPE kEdwardsKeyPairGeneration = 0x1055;
constexpr CK_MECHANISM_TYPE kEddsa = 0x1057;

enum class KeyCall { Encrypt, Decrypt, Sign, Verify, Wrap, Unwrap, Derive };

// A mechanism whose parameters take the call as far as the key: a peer's point for the key
// agreements, data for the encrypting derivations, none for the others.
class MechanismWithParameters {
 public:
  explicit MechanismWithParameters(CK_MECHANISM_TYPE type) : mechanism_{type, nullptr, 0} {
    if (type == CKM_ECDH1_DERIVE) mechanism_ = {type, &ecdh_, sizeof ecdh_};
    if (type == CKM_DH_PKCS_DERIVE) mechanism_ = {type, peer_.data(), peer_.size()};
    if (type == CKM_AES_ECB_ENCRYPT_DATA) mechanism_ = {type, &derivation_, sizeof derivation_};
  }
  MechanismWithParameters(const MechanismWithParameters &) = delete;
  MechanismWithParameters &operator=(const MechanismWithParameters &) = delete;
  CK_MECHANISM_PTR get() { return &mechanism_; }

 private:
  Bytes peer_ = Bytes(65, 0x04);
  Bytes data_ = Bytes(16, 0x5A);
  CK_ECDH1_DERIVE_PARAMS ecdh_ = {CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(peer_.size()), peer_.data()};
  CK_KEY_DERIVATION_STRING_DATA derivation_ = {data_.data(), static_cast<CK_ULONG>(data_.size())};
  CK_MECHANISM mechanism_;
};

// Starts the call with the key and, where the call is taken, carries it out: the result of
// the first that fails. otherKey is the key to wrap.
CK_RV callWithKey(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, KeyCall call, CK_MECHANISM_TYPE type,
                  CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE otherKey = CK_INVALID_HANDLE) {
  MechanismWithParameters withParameters(type);
  CK_MECHANISM_PTR mechanism = withParameters.get();
  Bytes data(16, 0x11), output(512);
  CK_ULONG outputLength = output.size();
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  SecretKeyTemplate secretTemplate(CKK_GENERIC_SECRET, 16);
  CK_RV rv = CKR_OK;
  switch (call) {
    case KeyCall::Encrypt:
      rv = f->C_EncryptInit(session, mechanism, key);
      return rv != CKR_OK ? rv : f->C_Encrypt(session, data.data(), data.size(), output.data(), &outputLength);
    case KeyCall::Decrypt:
      rv = f->C_DecryptInit(session, mechanism, key);
      return rv != CKR_OK ? rv : f->C_Decrypt(session, data.data(), data.size(), output.data(), &outputLength);
    case KeyCall::Sign:
      rv = f->C_SignInit(session, mechanism, key);
      return rv != CKR_OK ? rv : f->C_Sign(session, data.data(), data.size(), output.data(), &outputLength);
    case KeyCall::Verify:
      rv = f->C_VerifyInit(session, mechanism, key);
      return rv != CKR_OK ? rv : f->C_Verify(session, data.data(), data.size(), output.data(), 128);
    case KeyCall::Wrap: return f->C_WrapKey(session, mechanism, key, otherKey, output.data(), &outputLength);
    case KeyCall::Unwrap:
      return f->C_UnwrapKey(session, mechanism, key, output.data(), 128, secretTemplate.data(),
                            secretTemplate.size(), &made);
    case KeyCall::Derive:
      return f->C_DeriveKey(session, mechanism, key, secretTemplate.data(), secretTemplate.size(), &made);
  }
  return CKR_GENERAL_ERROR;
}

// Keys made from components the module cannot load are refused at C_CreateObject (SoftHSM2
// made them and died of SIGSEGV when they were used, which each row does where the key is
// made); keys it loads are made.
TEST_F(ModuleGuards, KeyComponentsTheModuleCannotLoadAreRefused) {
  Bytes modulus(kModulusLength);
  CK_ATTRIBUTE readModulus = {CKA_MODULUS, modulus.data(), modulus.size()};
  ASSERT_CKR(CKR_OK, f->C_GetAttributeValue(session, publicKey, &readModulus, 1));
  const Bytes none, zero = {0}, exponent = {1, 0, 1}, two = {2}, bytes(20, 0x5A);
  const Bytes &prime = kOakleyGroup1Prime;
  const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const Bytes ed25519 = {0x06, 0x03, 0x2B, 0x65, 0x70}, garbage = {0x30, 0x03, 0x02, 0x01, 0x07};
  const Bytes point = [] {
    Bytes encoded = {0x04, 0x41, 0x04};  // an OCTET STRING holding an uncompressed point
    encoded.resize(2 + 65, 0x01);
    return encoded;
  }();
  struct Component {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  struct KeyCase {
    const char *name;
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    std::vector<Component> components;
    KeyCall use;
    CK_MECHANISM_TYPE mechanism;
    CK_RV expected;
  };
  const KeyCase cases[] = {
      {"RSA public key, empty modulus", CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, none}, {CKA_PUBLIC_EXPONENT, exponent}},
       KeyCall::Encrypt, CKM_RSA_PKCS, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA public key, zero modulus", CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, zero}, {CKA_PUBLIC_EXPONENT, exponent}},
       KeyCall::Encrypt, CKM_RSA_PKCS, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA public key, empty exponent", CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, modulus}, {CKA_PUBLIC_EXPONENT, none}},
       KeyCall::Encrypt, CKM_RSA_PKCS, CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA private key, no public exponent", CKO_PRIVATE_KEY, CKK_RSA,
       {{CKA_MODULUS, modulus}, {CKA_PRIVATE_EXPONENT, bytes}}, KeyCall::Sign, CKM_RSA_PKCS, CKR_TEMPLATE_INCOMPLETE},
      {"DSA private key, empty prime", CKO_PRIVATE_KEY, CKK_DSA,
       {{CKA_PRIME, none}, {CKA_SUBPRIME, bytes}, {CKA_BASE, two}, {CKA_VALUE, bytes}}, KeyCall::Sign, CKM_DSA,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"DSA public key, empty value", CKO_PUBLIC_KEY, CKK_DSA,
       {{CKA_PRIME, prime}, {CKA_SUBPRIME, bytes}, {CKA_BASE, two}, {CKA_VALUE, none}}, KeyCall::Verify, CKM_DSA,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"DH private key, empty base", CKO_PRIVATE_KEY, CKK_DH,
       {{CKA_PRIME, prime}, {CKA_BASE, none}, {CKA_VALUE, bytes}}, KeyCall::Derive, CKM_DH_PKCS_DERIVE,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC public key, parameters that are no curve", CKO_PUBLIC_KEY, CKK_EC,
       {{CKA_EC_PARAMS, garbage}, {CKA_EC_POINT, point}}, KeyCall::Verify, CKM_ECDSA, CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC private key, an Edwards curve", CKO_PRIVATE_KEY, CKK_EC, {{CKA_EC_PARAMS, ed25519}, {CKA_VALUE, bytes}},
       KeyCall::Derive, CKM_ECDH1_DERIVE, CKR_ATTRIBUTE_VALUE_INVALID},
      {"Edwards public key, a curve name cut short", CKO_PUBLIC_KEY, kEdwardsKey,
       {{CKA_EC_PARAMS, {0x13, 0x20, 0x65, 0x64}}, {CKA_EC_POINT, Bytes(34, 0x20)}}, KeyCall::Verify, kEddsa,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA public key", CKO_PUBLIC_KEY, CKK_RSA, {{CKA_MODULUS, modulus}, {CKA_PUBLIC_EXPONENT, exponent}},
       KeyCall::Encrypt, CKM_RSA_PKCS, CKR_OK},
      {"EC public key on P-256", CKO_PUBLIC_KEY, CKK_EC, {{CKA_EC_PARAMS, p256}, {CKA_EC_POINT, point}},
       KeyCall::Verify, CKM_ECDSA, CKR_OK},
  };
  CK_BBOOL yes = CK_TRUE;
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&c.objectClass), sizeof c.objectClass},
                                      {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&c.keyType), sizeof c.keyType},
                                      {c.objectClass == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_SIGN, &yes, 1},
                                      {c.objectClass == CKO_PUBLIC_KEY ? CKA_VERIFY : CKA_DERIVE, &yes, 1}};
    for (const Component &component : c.components) {
      tmpl.push_back({component.type, const_cast<CK_BYTE *>(component.value.data()),
                      static_cast<CK_ULONG>(component.value.size())});
    }
    EXPECT_TRUE(answersInChild(c.expected, [&] {
      CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
      const CK_RV rv = f->C_CreateObject(session, tmpl.data(), tmpl.size(), &key);
      if (rv != CKR_OK) return rv;
      callWithKey(f, session, c.use, c.mechanism, key);
      return rv;
    }));
  }
}

// A private key's numbers in the order of its PKCS#8 encoding: RSA n, e, d, p, q, d mod
// (p-1), d mod (q-1), q^-1 mod p; DSA p, q, g, x; DH p, g, x.
struct PrivateKeyNumbers {
  CK_KEY_TYPE type;
  std::vector<Bytes> numbers;
};

PrivateKeyNumbers withNumber(PrivateKeyNumbers key, std::size_t index, Bytes value) {
  key.numbers[index] = std::move(value);
  return key;
}

// DER of a tag and its contents (shorter than 64 KiB).
Bytes der(CK_BYTE tag, const Bytes &contents) {
  const std::size_t length = contents.size();
  Bytes encoded;
  encoded.reserve(contents.size() + 4);
  encoded.push_back(tag);
  if (length >= 0x80) encoded.push_back(length >= 0x100 ? 0x82 : 0x81);
  if (length >= 0x100) encoded.push_back(static_cast<CK_BYTE>(length >> 8));
  encoded.push_back(static_cast<CK_BYTE>(length));
  for (CK_BYTE byte : contents) encoded.push_back(byte);
  return encoded;
}

Bytes derSequence(std::initializer_list<Bytes> members) {
  Bytes contents;
  for (const Bytes &member : members) contents.insert(contents.end(), member.begin(), member.end());
  return der(0x30, contents);
}

// An unsigned big-endian number as a DER INTEGER (zero, or no bytes, as 0).
Bytes derInteger(const Bytes &number) {
  std::size_t first = 0;
  while (first < number.size() && number[first] == 0) ++first;
  Bytes contents;
  if (first == number.size() || (number[first] & 0x80) != 0) contents.push_back(0x00);
  contents.insert(contents.end(), number.begin() + first, number.end());
  return der(0x02, contents);
}

// The key's PKCS#8 PrivateKeyInfo, encoded whatever its numbers.
Bytes privateKeyInfo(const PrivateKeyNumbers &key) {
  const std::vector<Bytes> &n = key.numbers;
  const Bytes version = derInteger({0});
  if (key.type == CKK_RSA) {
    const Bytes rsaEncryption = der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
    const Bytes rsaKey = derSequence({version, derInteger(n[0]), derInteger(n[1]), derInteger(n[2]), derInteger(n[3]),
                                      derInteger(n[4]), derInteger(n[5]), derInteger(n[6]), derInteger(n[7])});
    return derSequence({version, derSequence({rsaEncryption, der(0x05, {})}), der(0x04, rsaKey)});
  }
  if (key.type == CKK_DSA) {
    const Bytes dsa = der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01});
    const Bytes domain = derSequence({derInteger(n[0]), derInteger(n[1]), derInteger(n[2])});
    return derSequence({version, derSequence({dsa, domain}), der(0x04, derInteger(n[3]))});
  }
  const Bytes dhKeyAgreement = der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01});
  const Bytes domain = derSequence({derInteger(n[0]), derInteger(n[1])});
  return derSequence({version, derSequence({dhKeyAgreement, domain}), der(0x04, derInteger(n[2]))});
}

using PkeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The caller's encryption of a key for unwrapping: RFC 5649 (CKM_AES_KEY_WRAP_PAD), or
// CBC with PKCS#7 padding under the IV (CKM_AES_CBC_PAD).
Bytes encryptedUnder(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  Bytes encrypted(plain.size() + 32);
  int length = 0;
  int finalLength = 0;
  if (EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), encrypted.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), encrypted.data() + length, &finalLength) != 1) {
    return {};
  }
  encrypted.resize(length + finalLength);
  return encrypted;
}

enum class Making { DhKeyPair, UnwrapByAesKeyWrapPad, UnwrapByAesCbcPad, EcdhWithKdf };

struct MadeKeyCase {
  const char *name;
  Making making;
  // The unwrapped key; for a DH key pair, its prime and base.
  PrivateKeyNumbers key;
  CK_BBOOL sensitive;
  CK_RV expected;
  // Attributes the unwrap template has beyond its five (labels).
  CK_ULONG moreAttributes = 0;
};

// Answered in the child when the call leaves other keys than the ones it made.
constexpr CK_RV kKeysLeftBehind = CKR_VENDOR_DEFINED + 1;

// Legitimate keys of each type, an AES key of known value that unwraps (by the module's
// key wrap and by decryption, for the stand-in's CBC unwrapping) and an EC key pair.
class MadeKeyGuards : public ModuleGuards {
 protected:
  void SetUp() override {
    ModuleGuards::SetUp();
    if (HasFatalFailure()) return;
    PkeyPointer rsa(EVP_RSA_gen(1024), EVP_PKEY_free);
    ASSERT_NE(nullptr, rsa);
    rsaKey = {CKK_RSA, {}};
    for (const char *name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2",
                             "rsa-coefficient1"}) {
      rsaKey.numbers.push_back(bignumOf(rsa.get(), name));
    }
    // RFC 5114's group with a 160-bit subgroup serves as DSA domain values.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *group = nullptr;
    ASSERT_TRUE(EVP_PKEY_paramgen_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_group_name(context.get(), "dh_1024_160") == 1 &&
                EVP_PKEY_paramgen(context.get(), &group) == 1);
    const Bytes below160Bits(20, 0x35);
    dsaKey = {CKK_DSA, {bignumOf(group, "p"), bignumOf(group, "q"), bignumOf(group, "g"), below160Bits}};
    EVP_PKEY_free(group);
    dhKey = {CKK_DH, {kOakleyGroup1Prime, {2}, below160Bits}};

    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE aesTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, &aes, sizeof aes},
                                  {CKA_VALUE, unwrappingValue.data(), unwrappingValue.size()},
                                  {CKA_UNWRAP, &yes, 1},
                                  {CKA_DECRYPT, &yes, 1}};
    ASSERT_CKR(CKR_OK, f->C_CreateObject(session, aesTemplate, 5, &unwrappingKey));
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_DERIVE, &yes, 1}};
    CK_MECHANISM ecGeneration = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_CKR(CKR_OK, f->C_GenerateKeyPair(session, &ecGeneration, publicTemplate, 1, privateTemplate, 1, &ecPublic,
                                            &ecPrivate));
  }

  CK_RV generateDhKeyPair(const PrivateKeyNumbers &domain, CK_OBJECT_HANDLE *privateKey) {
    CK_MECHANISM generation = {CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    Bytes prime = domain.numbers[0], base = domain.numbers[1];
    CK_ATTRIBUTE publicTemplate[] = {{CKA_PRIME, prime.data(), prime.size()}, {CKA_BASE, base.data(), base.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_DERIVE, &yes, 1}};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    return f->C_GenerateKeyPair(session, &generation, publicTemplate, 2, privateTemplate, 1, &publicKey, privateKey);
  }

  CK_RV unwrap(const MadeKeyCase &c, CK_OBJECT_HANDLE *key) {
    const bool cbc = c.making == Making::UnwrapByAesCbcPad;
    Bytes iv = cbc ? Bytes(16, 0x1F) : Bytes();
    const Bytes wrapped = encryptedUnder(cbc ? EVP_aes_128_cbc() : EVP_aes_128_wrap_pad(), unwrappingValue, iv,
                                         privateKeyInfo(c.key));
    CK_MECHANISM mechanism = {cbc ? CKM_AES_CBC_PAD : CKM_AES_KEY_WRAP_PAD, cbc ? iv.data() : nullptr, iv.size()};
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = c.key.type;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, sensitive = c.sensitive;
    char label[] = "made";
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                      {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                      {CKA_TOKEN, &no, 1},
                                      {CKA_SENSITIVE, &sensitive, 1},
                                      {keyType == CKK_DH ? CKA_DERIVE : CKA_SIGN, &yes, 1}};
    tmpl.insert(tmpl.end(), c.moreAttributes, {CKA_LABEL, label, sizeof label - 1});
    return f->C_UnwrapKey(session, &mechanism, unwrappingKey, const_cast<CK_BYTE *>(wrapped.data()), wrapped.size(),
                          tmpl.data(), tmpl.size(), key);
  }

  CK_RV deriveWithKdf(CK_OBJECT_HANDLE *key) {
    Bytes point(128);
    CK_ATTRIBUTE readPoint = {CKA_EC_POINT, point.data(), point.size()};
    const CK_RV rv = f->C_GetAttributeValue(session, ecPublic, &readPoint, 1);
    if (rv != CKR_OK) return rv;
    Bytes sharedData = {0x5A};
    CK_ECDH1_DERIVE_PARAMS parameters = {CKD_SHA256_KDF, sharedData.size(), sharedData.data(), readPoint.ulValueLen,
                                         point.data()};
    CK_MECHANISM mechanism = {CKM_ECDH1_DERIVE, &parameters, sizeof parameters};
    SecretKeyTemplate aesTemplate(CKK_AES, 16);
    return f->C_DeriveKey(session, &mechanism, ecPrivate, aesTemplate.data(), aesTemplate.size(), key);
  }

  // Makes the key as the case says; a made private key is then used (a raw RSA or DSA
  // signature, a DH derivation), where the module died on the keys it took. A call that
  // leaves keys other than those it made answers kKeysLeftBehind.
  CK_RV makeAndUse(const MadeKeyCase &c) {
    const CK_ULONG before = objectCount();
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    const CK_ULONG keysMade = c.making == Making::DhKeyPair ? 2 : 1;
    CK_RV rv = CKR_OK;
    switch (c.making) {
      case Making::DhKeyPair: rv = generateDhKeyPair(c.key, &key); break;
      case Making::UnwrapByAesKeyWrapPad:
      case Making::UnwrapByAesCbcPad: rv = unwrap(c, &key); break;
      case Making::EcdhWithKdf: rv = deriveWithKdf(&key); break;
    }
    if (objectCount() != before + (rv == CKR_OK ? keysMade : 0)) return kKeysLeftBehind;
    if (rv != CKR_OK || c.making == Making::EcdhWithKdf) return rv;  // a secret key has no components
    if (c.key.type == CKK_DH) return callWithKey(f, session, KeyCall::Derive, CKM_DH_PKCS_DERIVE, key);
    return callWithKey(f, session, KeyCall::Sign, c.key.type == CKK_RSA ? CKM_RSA_X_509 : CKM_DSA, key);
  }

  Bytes unwrappingValue = Bytes(16, 0x42);
  CK_OBJECT_HANDLE unwrappingKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE ecPublic = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE ecPrivate = CK_INVALID_HANDLE;
  PrivateKeyNumbers rsaKey, dsaKey, dhKey;
};

// Keys the module makes with components it cannot load, from a key-pair template or out of
// wrapped bytes (SoftHSM2 made each and then exited or died of SIGSEGV when the key was
// used), are refused, and no key is left behind; legitimate keys are made and work.
TEST_F(MadeKeyGuards, KeysMadeWithComponentsTheModuleCannotLoadAreDestroyedAndRefused) {
  const Bytes zero = {0};
  Bytes primeAsBase = kOakleyGroup1Prime;
  const MadeKeyCase cases[] = {
      {"DH key pair of base 0", Making::DhKeyPair, withNumber(dhKey, 1, zero), CK_FALSE, CKR_ATTRIBUTE_VALUE_INVALID},
      {"DH key pair of base p, public value 0", Making::DhKeyPair, withNumber(dhKey, 1, primeAsBase), CK_FALSE,
       CKR_DOMAIN_PARAMS_INVALID},
      {"RSA key of modulus 0", Making::UnwrapByAesKeyWrapPad, withNumber(rsaKey, 0, zero), CK_FALSE,
       CKR_WRAPPED_KEY_INVALID},
      {"DSA key of base 0", Making::UnwrapByAesKeyWrapPad, withNumber(dsaKey, 2, zero), CK_FALSE,
       CKR_WRAPPED_KEY_INVALID},
      // The module hides the private value of a key that is not extractable, as this one.
      {"DSA key of private value 0", Making::UnwrapByAesKeyWrapPad, withNumber(dsaKey, 3, zero), CK_FALSE,
       CKR_WRAPPED_KEY_INVALID},
      {"DH key of base 0", Making::UnwrapByAesKeyWrapPad, withNumber(dhKey, 1, zero), CK_FALSE,
       CKR_WRAPPED_KEY_INVALID},
      {"sensitive DH key of private value 0", Making::UnwrapByAesKeyWrapPad, withNumber(dhKey, 2, zero), CK_TRUE,
       CKR_WRAPPED_KEY_INVALID},
      // SoftHSM2 takes at most 28 attributes in an unwrap template: the copy that shows the
      // value must not need more than the caller's.
      {"sensitive DSA key of private value 0, template of 28 attributes", Making::UnwrapByAesKeyWrapPad,
       withNumber(dsaKey, 3, zero), CK_TRUE, CKR_WRAPPED_KEY_INVALID, 23},
      {"RSA key of modulus 0 by CBC", Making::UnwrapByAesCbcPad, withNumber(rsaKey, 0, zero), CK_FALSE,
       CKR_WRAPPED_KEY_INVALID},
      {"DH key pair", Making::DhKeyPair, dhKey, CK_FALSE, CKR_OK},
      {"RSA key", Making::UnwrapByAesKeyWrapPad, rsaKey, CK_FALSE, CKR_OK},
      {"sensitive DSA key", Making::UnwrapByAesKeyWrapPad, dsaKey, CK_TRUE, CKR_OK},
      {"sensitive DSA key, template of 28 attributes", Making::UnwrapByAesKeyWrapPad, dsaKey, CK_TRUE, CKR_OK, 23},
      {"DH key", Making::UnwrapByAesKeyWrapPad, dhKey, CK_FALSE, CKR_OK},
      {"RSA key by CBC", Making::UnwrapByAesCbcPad, rsaKey, CK_TRUE, CKR_OK},
      {"AES key by ECDH with a KDF", Making::EcdhWithKdf, {}, CK_FALSE, CKR_OK},
  };
  for (const MadeKeyCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(answersInChild(c.expected, [&] { return makeAndUse(c); }));
  }
}

enum class Key { RsaPublic, RsaPrivate, EcPrivate, Aes, Des3, GenericSecret, Camellia };

// A key of each type, permitting every use it has.
class KeyTypeGuards : public ModuleGuards {
 protected:
  void SetUp() override {
    ModuleGuards::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<CK_ATTRIBUTE_TYPE> everyUse = {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,  CKA_VERIFY,
                                                     CKA_WRAP,    CKA_UNWRAP,  CKA_DERIVE};
    keys[Key::RsaPublic] = publicKey;
    keys[Key::RsaPrivate] = privateKey;
    keys[Key::Aes] = aesKeyFor(everyUse);
    keys[Key::Des3] = secretKeyFor(CKM_DES3_KEY_GEN, 0, everyUse);
    keys[Key::GenericSecret] = secretKeyFor(CKM_GENERIC_SECRET_KEY_GEN, 32, {CKA_SIGN, CKA_VERIFY, CKA_DERIVE});
    keys[Key::Camellia] = secretKeyFor(CKM_CAMELLIA_KEY_GEN, 16, {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY});
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}};
    CK_MECHANISM ecGeneration = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE ecPublic = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, f->C_GenerateKeyPair(session, &ecGeneration, publicTemplate, 2, privateTemplate, 2, &ecPublic,
                                            &keys[Key::EcPrivate]));
  }

  std::map<Key, CK_OBJECT_HANDLE> keys;
};

struct KeyTypeCase {
  const char *name;
  KeyCall call;
  CK_MECHANISM_TYPE mechanism;
  Key key;
  CK_RV expected;
};

// Curve parameters of an Edwards key pair the module cannot read are refused (SoftHSM2
// died of SIGSEGV on a PrintableString that does not decode); it names the curve by an
// object identifier or by name.
TEST_F(ModuleGuards, EdwardsCurvesTheModuleCannotReadAreRefused) {
  const struct {
    const char *name;
    Bytes parameters;
    CK_RV expected;
  } cases[] = {
      {"a PrintableString cut short", {0x13, 0x20, 0x65, 0x64}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"an object identifier cut short", {0x06, 0x03, 0x2B, 0x65}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"bytes after the identifier", {0x06, 0x03, 0x2B, 0x65, 0x70, 0x00}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"Ed25519's identifier", {0x06, 0x03, 0x2B, 0x65, 0x70}, CKR_OK},
      {"edwards25519 by name",
       {0x13, 0x0C, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'},
       CKR_OK},
  };
  CK_BBOOL yes = CK_TRUE;
  CK_MECHANISM generation = {kEdwardsKeyPairGeneration, nullptr, 0};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_EC_PARAMS, const_cast<CK_BYTE *>(c.parameters.data()), static_cast<CK_ULONG>(c.parameters.size())},
        {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}};
    EXPECT_TRUE(answersInChild(c.expected, [&] {
      CK_OBJECT_HANDLE made = CK_INVALID_HANDLE, second = CK_INVALID_HANDLE;
      return f->C_GenerateKeyPair(session, &generation, publicTemplate, 2, privateTemplate, 1, &made, &second);
    }));
  }
}

// A key of another type than the mechanism works with is refused at Init, C_WrapKey,
// C_UnwrapKey and C_DeriveKey before the module sees it (SoftHSM2 took these at Init and
// then died of SIGSEGV in C_Sign or C_Verify, or exited with status 5); keys of the
// mechanism's type are taken. Where a call is taken, its operation runs in the child too.
TEST_F(KeyTypeGuards, KeysOfAnotherTypeThanTheMechanismsAreRefusedFirst) {
  std::vector<KeyTypeCase> cases;
  for (CK_MECHANISM_TYPE dsa :
       {CKM_DSA, CKM_DSA_SHA1, CKM_DSA_SHA224, CKM_DSA_SHA256, CKM_DSA_SHA384, CKM_DSA_SHA512}) {
    cases.push_back({"DSA with an RSA private key", KeyCall::Sign, dsa, Key::RsaPrivate, CKR_KEY_TYPE_INCONSISTENT});
    cases.push_back({"DSA with an AES key", KeyCall::Sign, dsa, Key::Aes, CKR_KEY_TYPE_INCONSISTENT});
  }
  const std::vector<KeyTypeCase> rows = {
      {"PKCS#1 verification with an AES key", KeyCall::Verify, CKM_RSA_PKCS, Key::Aes, CKR_KEY_TYPE_INCONSISTENT},
      {"X.509 signature with a DES3 key", KeyCall::Sign, CKM_RSA_X_509, Key::Des3, CKR_KEY_TYPE_INCONSISTENT},
      {"ECDSA with an RSA private key", KeyCall::Sign, CKM_ECDSA, Key::RsaPrivate, CKR_KEY_TYPE_INCONSISTENT},
      {"hashed ECDSA with an AES key", KeyCall::Sign, CKM_ECDSA_SHA256, Key::Aes, CKR_KEY_TYPE_INCONSISTENT},
      {"AES ECB with a DES3 key", KeyCall::Encrypt, CKM_AES_ECB, Key::Des3, CKR_KEY_TYPE_INCONSISTENT},
      {"HMAC with an AES key", KeyCall::Sign, CKM_SHA256_HMAC, Key::Aes, CKR_KEY_TYPE_INCONSISTENT},
      // The module keeps a Camellia key as an MD5 HMAC key: the caller's type is judged.
      {"MD5 HMAC with a Camellia key", KeyCall::Sign, CKM_MD5_HMAC, Key::Camellia, CKR_KEY_TYPE_INCONSISTENT},
      {"Camellia MAC with an AES key", KeyCall::Sign, CKM_CAMELLIA_MAC, Key::Aes, CKR_KEY_TYPE_INCONSISTENT},
      {"PKCS#1 wrapping with an AES key", KeyCall::Wrap, CKM_RSA_PKCS, Key::Aes,
       CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
      {"AES key wrap unwrapping with an RSA private key", KeyCall::Unwrap, CKM_AES_KEY_WRAP, Key::RsaPrivate,
       CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
      {"AES ECB derivation from a DES3 key", KeyCall::Derive, CKM_AES_ECB_ENCRYPT_DATA, Key::Des3,
       CKR_KEY_TYPE_INCONSISTENT},
      {"ECDH from an RSA private key", KeyCall::Derive, CKM_ECDH1_DERIVE, Key::RsaPrivate,
       CKR_KEY_TYPE_INCONSISTENT},
      {"PKCS#1 signature with an RSA private key", KeyCall::Sign, CKM_RSA_PKCS, Key::RsaPrivate, CKR_OK},
      {"ECDSA with an EC private key", KeyCall::Sign, CKM_ECDSA, Key::EcPrivate, CKR_OK},
      {"AES ECB with an AES key", KeyCall::Encrypt, CKM_AES_ECB, Key::Aes, CKR_OK},
      {"DES3 ECB with a DES3 key", KeyCall::Encrypt, CKM_DES3_ECB, Key::Des3, CKR_OK},
      {"HMAC with a generic secret", KeyCall::Sign, CKM_SHA256_HMAC, Key::GenericSecret, CKR_OK},
      {"MD5 HMAC with a generic secret", KeyCall::Sign, CKM_MD5_HMAC, Key::GenericSecret, CKR_OK},
      {"Camellia ECB with a Camellia key", KeyCall::Encrypt, CKM_CAMELLIA_ECB, Key::Camellia, CKR_OK},
      {"Camellia MAC with a Camellia key", KeyCall::Sign, CKM_CAMELLIA_MAC, Key::Camellia, CKR_OK},
      {"AES key wrap of an AES key", KeyCall::Wrap, CKM_AES_KEY_WRAP, Key::Aes, CKR_OK},
  };
  cases.insert(cases.end(), rows.begin(), rows.end());
  for (const KeyTypeCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(answersInChild(c.expected, [&] {
      return callWithKey(f, session, c.call, c.mechanism, keys[c.key], keys[Key::Aes]);
    }));
  }
}

}  // namespace
}  // namespace zorvel::test
