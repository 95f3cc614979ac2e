// Camellia keys and the mechanisms the stand-in adds or refuses, over SoftHSM2, which
// has no Camellia: keys are created and generated as CKK_CAMELLIA, read back and found
// as such, and the mechanism list and records show what the stand-in offers.
#include "standin_test_support.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zorvel::test {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Helpers that make secret keys through the inherited session and read back their type and value;
// secretKey_, no_ and yes_ are members so that the templates built in generate and in the tests
// can point at them.
class CamelliaKeys : public LoggedInSession {
 protected:
  // A session secret key of the given type and value, made with C_CreateObject; its value
  // can be read back. It permits the given uses besides.
  CK_OBJECT_HANDLE createKey(CK_KEY_TYPE type, Bytes value, CK_RV expected = CKR_OK,
                             const std::vector<CK_ATTRIBUTE_TYPE> &uses = {}) {
    // The copy of value lives in this frame, so the buffer it hands on stays valid until
    // C_CreateObject returns.
    return createKey(type, value.data(), value.size(), expected, uses);
  }

  // The same with CKA_VALUE as given: a null pointer stays null.
  CK_OBJECT_HANDLE createKey(CK_KEY_TYPE type, CK_BYTE_PTR value, CK_ULONG length, CK_RV expected,
                             const std::vector<CK_ATTRIBUTE_TYPE> &uses) {
    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    // The key is not sensitive and is extractable so that value() can read CKA_VALUE back. The
    // pointer and length go in unchanged, so a null value with a length of 16 reaches the module
    // as it is.
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &secretKey, sizeof secretKey},
                                      {CKA_KEY_TYPE, &type, sizeof type},
                                      {CKA_SENSITIVE, &no_, 1},
                                      {CKA_EXTRACTABLE, &yes_, 1},
                                      {CKA_VALUE, value, length}};
    // Each use is added as CK_TRUE; with {CKA_ENCRYPT} the template has six entries.
    for (CK_ATTRIBUTE_TYPE use : uses) tmpl.push_back({use, &yes_, 1});
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // A failed creation is recorded but does not stop the test; the loop over lengths depends on a
    // refused call leaving key at CK_INVALID_HANDLE.
    EXPECT_CKR(expected, f->C_CreateObject(session, tmpl.data(), tmpl.size(), &key));
    return key;
  }

  CK_KEY_TYPE keyType(CK_OBJECT_HANDLE key) {
    // If the read fails, the type stays CK_UNAVAILABLE_INFORMATION, so any comparison with a real
    // key type fails too.
    CK_KEY_TYPE type = CK_UNAVAILABLE_INFORMATION;
    CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &type, sizeof type};
    EXPECT_CKR(CKR_OK, f->C_GetAttributeValue(session, key, &attribute, 1));
    return type;
  }

  Bytes value(CK_OBJECT_HANDLE key) {
    // A first read with a null pValue only asks for the length; the second read fills a buffer of
    // that size. A 16-byte key gives a buffer of 16.
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    if (f->C_GetAttributeValue(session, key, &attribute, 1) != CKR_OK) {
      ADD_FAILURE() << "the key's value cannot be read";
      // An empty result never equals the value of a key that was made, so the caller's comparison
      // fails as well.
      return {};
    }
    Bytes bytes(attribute.ulValueLen);
    attribute.pValue = bytes.data();
    EXPECT_CKR(CKR_OK, f->C_GetAttributeValue(session, key, &attribute, 1));
    return bytes;
  }

  std::vector<CK_OBJECT_HANDLE> findSecretKeys(CK_KEY_TYPE type) {
    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secretKey, sizeof secretKey}, {CKA_KEY_TYPE, &type, sizeof type}};
    EXPECT_CKR(CKR_OK, f->C_FindObjectsInit(session, tmpl, 2));
    // A search returns at most 16 handles; count then trims the vector to the handles that were
    // found.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_CKR(CKR_OK, f->C_FindObjects(session, found.data(), found.size(), &count));
    // The search is ended so that a later C_FindObjectsInit on the session is not refused as an
    // operation still active.
    EXPECT_CKR(CKR_OK, f->C_FindObjectsFinal(session));
    found.resize(count);
    return found;
  }

  // CKM_CAMELLIA_KEY_GEN of a key whose value can be read back, with the given template
  // entries besides.
  CK_RV generate(std::vector<CK_ATTRIBUTE> entries, CK_OBJECT_HANDLE *key) {
    // CKM_CAMELLIA_KEY_GEN takes no parameter.
    CK_MECHANISM mechanism = {CKM_CAMELLIA_KEY_GEN, nullptr, 0};
    // Class, non-sensitive and extractable go in front of the caller's entries, such as
    // CKA_VALUE_LEN. entries is a copy, so this insertion leaves the caller's vector untouched.
    entries.insert(entries.begin(), {{CKA_CLASS, &secretKey_, sizeof secretKey_}, {CKA_SENSITIVE, &no_, 1}, {CKA_EXTRACTABLE, &yes_, 1}});
    return f->C_GenerateKey(session, &mechanism, entries.data(), entries.size(), key);
  }

  CK_OBJECT_CLASS secretKey_ = CKO_SECRET_KEY;
  CK_BBOOL no_ = CK_FALSE;
  CK_BBOOL yes_ = CK_TRUE;
};

TEST_F(CamelliaKeys, CreatedKeyReadsAndIsFoundAsCamellia) {
  const Bytes value16(16, 0x5a);
  // Both keys get the same 16 bytes, so only the key type can tell them apart in the checks below.
  const CK_OBJECT_HANDLE camellia = createKey(CKK_CAMELLIA, value16);
  const CK_OBJECT_HANDLE aes = createKey(CKK_AES, value16);
  EXPECT_EQ(CKK_CAMELLIA, keyType(camellia));
  EXPECT_EQ(CKK_AES, keyType(aes));
  EXPECT_EQ(value16, value(camellia));
  // The search by CKK_CAMELLIA must return the Camellia handle alone and not the AES key made from
  // the same bytes.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{camellia}, findSecretKeys(CKK_CAMELLIA));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>{aes}, findSecretKeys(CKK_AES));
  // A Camellia key is 16, 24 or 32 bytes long.
  createKey(CKK_CAMELLIA, Bytes(20, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

// A Camellia key is made only of 16, 24 or 32 bytes, by C_CreateObject or CKM_CAMELLIA_KEY_GEN:
// every other length, and a null value of any length (one of no bytes was made, and every
// use of it answered CKR_KEY_SIZE_RANGE), is refused and leaves no object; every key made
// encrypts.
TEST_F(CamelliaKeys, OnlyKeysOf16Or24Or32BytesAreMade) {
  enum class Making { NullValue, Value, Generation };
  const struct {
    Making making;
    const char *name;
  } ways[] = {{Making::NullValue, "C_CreateObject, null value"},
              {Making::Value, "C_CreateObject"},
              {Making::Generation, "CKM_CAMELLIA_KEY_GEN"}};
  // With 34 bytes the lengths run from 0 to 33, which covers each valid length and the lengths on
  // either side of it.
  Bytes bytes(34, 0x5a);
  for (CK_ULONG length = 0; length < bytes.size(); ++length) {
    for (const auto &way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(length) + " bytes");
      // For example, 24 bytes by Generation is valid, while 24 bytes with a null value and 20
      // bytes by any way are refused.
      const bool valid = way.making != Making::NullValue && (length == 16 || length == 24 || length == 32);
      const CK_RV expected = valid ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
      // The object count taken before the call shows whether a refused call left an object behind.
      const CK_ULONG before = objectCount();
      CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
      if (way.making == Making::Generation) {
        // CKA_VALUE_LEN points at the loop variable, so each generation asks for the current
        // length.
        EXPECT_CKR(expected, generate({{CKA_VALUE_LEN, &length, sizeof length}, {CKA_ENCRYPT, &yes_, 1}}, &key));
      } else {
        // NullValue passes nullptr with the same length, so a null value of 16 bytes must be
        // refused as well.
        key = createKey(CKK_CAMELLIA, way.making == Making::Value ? bytes.data() : nullptr, length, expected,
                        {CKA_ENCRYPT});
      }
      EXPECT_EQ(before + (valid ? 1 : 0), objectCount());
      // Nothing was made, so there is no key to encrypt with.
      if (key == CK_INVALID_HANDLE) continue;
      CK_MECHANISM ecb = {CKM_CAMELLIA_ECB, nullptr, 0};
      // A single zero block of 16 bytes; ECB output has the same length, so 16 bytes of room is
      // enough.
      Bytes block(16), encrypted(16);
      CK_ULONG encryptedLength = encrypted.size();
      EXPECT_CKR(CKR_OK, f->C_EncryptInit(session, &ecb, key));
      EXPECT_CKR(CKR_OK, f->C_Encrypt(session, block.data(), block.size(), encrypted.data(), &encryptedLength));
    }
  }
}

TEST_F(CamelliaKeys, GeneratedKeysHaveTheirLengthAndValuesOfTheirOwn) {
  CK_KEY_TYPE camellia = CKK_CAMELLIA;
  Bytes first;
  for (CK_ULONG length : {16UL, 24UL, 32UL}) {
    SCOPED_TRACE(length);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // ASSERT ends the test at once, so no later read uses an invalid handle.
    ASSERT_CKR(CKR_OK, generate({{CKA_KEY_TYPE, &camellia, sizeof camellia}, {CKA_VALUE_LEN, &length, sizeof length}},
                                &key));
    EXPECT_EQ(CKK_CAMELLIA, keyType(key));
    const Bytes bytes = value(key);
    EXPECT_EQ(length, bytes.size());
    EXPECT_NE(Bytes(length, 0), bytes);
    // The 16-byte value is kept to compare with a second 16-byte generation.
    if (length == 16) first = bytes;
  }
  CK_OBJECT_HANDLE again = CK_INVALID_HANDLE;
  CK_ULONG length = 16;
  // This generation has no CKA_KEY_TYPE; it must still succeed and give a value of its own.
  ASSERT_CKR(CKR_OK, generate({{CKA_VALUE_LEN, &length, sizeof length}}, &again));
  EXPECT_NE(first, value(again));
}

TEST_F(CamelliaKeys, GenerationTemplatesRefused) {
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG badLength = 20;
  CK_ULONG length = 16;
  Bytes value(16);
  struct Case {
    const char *what;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV expected;
  };
  // In order: CKA_VALUE_LEN is required; 20 is not a Camellia length; an AES type conflicts with
  // the Camellia mechanism; a value cannot be given to a generation.
  const Case cases[] = {
      {"no length", {}, CKR_TEMPLATE_INCOMPLETE},
      {"a length of 20", {{CKA_VALUE_LEN, &badLength, sizeof badLength}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"an AES key type", {{CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_VALUE_LEN, &length, sizeof length}},
       CKR_TEMPLATE_INCONSISTENT},
      {"a value", {{CKA_VALUE_LEN, &length, sizeof length}, {CKA_VALUE, value.data(), value.size()}},
       CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Only the return code is checked; key is not used.
    EXPECT_CKR(c.expected, generate(c.entries, &key));
  }
}

// The module's type of a Camellia key, CKK_MD5_HMAC, is made by no call (such a key read
// back as CKK_CAMELLIA and took no CKM_MD5_HMAC), and found by no search; each call makes a
// generic secret as before.
TEST_F(CamelliaKeys, TheModulesTypeOfCamelliaKeysIsNeitherMadeNorFound) {
  // Both the generic secret generation and the derivation ask for 32 bytes.
  CK_ULONG length = 32;
  // The 32 data bytes are the created value and also the derivation data; wrapped has room for the
  // wrapped 32-byte secret.
  Bytes data(32, 0x3C), wrapped(64);
  CK_ULONG wrappedLength = wrapped.size();
  const CK_OBJECT_HANDLE aes = createKey(CKK_AES, Bytes(16, 0x21), CKR_OK, {CKA_WRAP, CKA_UNWRAP, CKA_DERIVE});
  const CK_OBJECT_HANDLE secret = createKey(CKK_GENERIC_SECRET, Bytes(32, 0x42));
  CK_MECHANISM keyWrap = {CKM_AES_KEY_WRAP, nullptr, 0};
  // AES key wrap of 32 bytes gives 40 and sets wrappedLength to 40; the unwrap rows below unwrap
  // these bytes again.
  ASSERT_CKR(CKR_OK, f->C_WrapKey(session, &keyWrap, aes, secret, wrapped.data(), &wrappedLength));
  CK_KEY_DERIVATION_STRING_DATA derivationData = {data.data(), static_cast<CK_ULONG>(data.size())};
  // Encrypting 32 bytes of data gives 32 bytes of key material, which matches CKA_VALUE_LEN.
  CK_MECHANISM derivation = {CKM_AES_ECB_ENCRYPT_DATA, &derivationData, sizeof derivationData};
  CK_MECHANISM generation = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  const struct {
    const char *name;
    // Each make takes the shared four-entry template and adds what its own call needs.
    std::function<CK_RV(CK_ATTRIBUTE *typed, CK_ULONG count, CK_OBJECT_HANDLE *made)> make;
  } calls[] = {
      {"C_CreateObject", [&](CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *made) {
         // The caller's array is copied so that the value can be appended without changing the
         // array.
         std::vector<CK_ATTRIBUTE> tmpl(t, t + n);
         tmpl.push_back({CKA_VALUE, data.data(), data.size()});
         return f->C_CreateObject(session, tmpl.data(), tmpl.size(), made);
       }},
      {"C_GenerateKey", [&](CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *made) {
         std::vector<CK_ATTRIBUTE> tmpl(t, t + n);
         tmpl.push_back({CKA_VALUE_LEN, &length, sizeof length});
         return f->C_GenerateKey(session, &generation, tmpl.data(), tmpl.size(), made);
       }},
      {"C_UnwrapKey", [&](CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *made) {
         // Unwrapping takes its length from the wrapped bytes, so the template is used as it
         // stands.
         return f->C_UnwrapKey(session, &keyWrap, aes, wrapped.data(), wrappedLength, t, n, made);
       }},
      {"C_DeriveKey", [&](CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *made) {
         std::vector<CK_ATTRIBUTE> tmpl(t, t + n);
         tmpl.push_back({CKA_VALUE_LEN, &length, sizeof length});
         return f->C_DeriveKey(session, &derivation, aes, tmpl.data(), tmpl.size(), made);
       }},
  };
  for (const auto &call : calls) {
    for (CK_KEY_TYPE type : {CKK_GENERIC_SECRET, CKK_MD5_HMAC}) {
      SCOPED_TRACE(std::string(call.name) + (type == CKK_MD5_HMAC ? ", MD5 HMAC" : ", generic secret"));
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secretKey_, sizeof secretKey_},
                             {CKA_KEY_TYPE, &type, sizeof type},
                             {CKA_SIGN, &yes_, 1},
                             {CKA_SENSITIVE, &no_, 1}};
      CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
      const CK_RV rv = call.make(tmpl, 4, &made);
      // Every call must refuse CKK_MD5_HMAC in the caller's template and must make the generic
      // secret.
      EXPECT_CKR(type == CKK_MD5_HMAC ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK, rv);
      if (rv == CKR_OK) {
        EXPECT_EQ(type, keyType(made));
      }
    }
  }
  // A Camellia key now exists, so the search below shows that the module's type for it is not
  // found.
  createKey(CKK_CAMELLIA, Bytes(16, 0x5a));
  EXPECT_TRUE(findSecretKeys(CKK_MD5_HMAC).empty());
}

TEST_F(CamelliaKeys, MechanismsOfferedWithSizesInBytes) {
  CK_ULONG count = 0;
  // The first call only counts the mechanisms of slot 0; the second fills the list.
  ASSERT_CKR(CKR_OK, f->C_GetMechanismList(0, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> list(count);
  ASSERT_CKR(CKR_OK, f->C_GetMechanismList(0, list.data(), &count));
  // Each offered mechanism must appear once, so a duplicate entry would also fail.
  const auto listed = [&](CK_MECHANISM_TYPE type) { return std::count(list.begin(), list.end(), type); };
  struct Offered {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
  };
  // Each mechanism must report sizes from 16 to 32, counted in bytes, and exactly the flags given
  // here.
  for (const Offered &offered : {Offered{CKM_CAMELLIA_KEY_GEN, CKF_GENERATE},
                                 Offered{CKM_CAMELLIA_ECB, CKF_ENCRYPT | CKF_DECRYPT},
                                 Offered{CKM_CAMELLIA_CBC, CKF_ENCRYPT | CKF_DECRYPT},
                                 Offered{CKM_CAMELLIA_MAC, CKF_SIGN | CKF_VERIFY},
                                 Offered{CKM_AES_MAC, CKF_SIGN | CKF_VERIFY},
                                 Offered{CKM_AES_GMAC, CKF_SIGN | CKF_VERIFY}}) {
    SCOPED_TRACE(offered.type);
    EXPECT_EQ(1, listed(offered.type));
    CK_MECHANISM_INFO info{};
    ASSERT_CKR(CKR_OK, f->C_GetMechanismInfo(0, offered.type, &info));
    EXPECT_EQ(16u, info.ulMinKeySize);
    EXPECT_EQ(32u, info.ulMaxKeySize);
    EXPECT_EQ(offered.flags, info.flags);
  }
  // The padded Camellia CBC mechanism must not be offered.
  EXPECT_EQ(0, listed(CKM_CAMELLIA_CBC_PAD));
  // DES3 CBC still decrypts, but does not encrypt.
  CK_MECHANISM_INFO des3Cbc{};
  ASSERT_CKR(CKR_OK, f->C_GetMechanismInfo(0, CKM_DES3_CBC, &des3Cbc));
  EXPECT_EQ(0u, des3Cbc.flags & CKF_ENCRYPT);
  EXPECT_NE(0u, des3Cbc.flags & CKF_DECRYPT);
  // A list that has no room for the added mechanisms is too small.
  CK_ULONG tooFew = count - 1;
  // Under PKCS#11, a list one entry too short is refused, and the call writes the full count back.
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL, f->C_GetMechanismList(0, list.data(), &tooFew));
  EXPECT_EQ(count, tooFew);
}

}  // namespace
}  // namespace zorvel::test
