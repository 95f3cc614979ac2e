// OAEP with the hashes, MGF1 digests and labels that SoftHSM2 lacks, through the stand-in,
// checked against OpenSSL in software with the same RSA key, which the test makes and
// imports into the token.
#include "generated_rsa_key.h"
#include "pkey_numbers.h"
#include "standin_test_support.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::test {
namespace {

using Bytes = std::vector<CK_BYTE>;

// Sixteen bytes, well under the longest OAEP message of any scheme used on the 2048-bit key: with
// SHA-512 that is 256 - 2*64 - 2 = 126 bytes.
const Bytes kMessage = {'o', 'a', 'e', 'p', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e', ' ', '1', '2', '3'};
// A non-empty label makes Scheme::params set CKZ_DATA_SPECIFIED; an empty one leaves the source at
// 0 with a null pointer.
const Bytes kLabel = {'l', 'a', 'b', 'e', 'l'};

// Deleters let the unique_ptr aliases below release OpenSSL objects with OpenSSL's own free
// functions on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One hash, in the codes of this library's OAEP convention and in OpenSSL's.
struct Hash {
  const char *name;
  // Goes into the hashAlg field of CK_RSA_PKCS_OAEP_PARAMS. In this library's convention that
  // field holds the HMAC mechanism code, not the plain digest mechanism.
  CK_MECHANISM_TYPE hmac;
  CK_RSA_PKCS_MGF_TYPE mgf;
  // A getter rather than the digest itself; configure calls it each time a context is set up.
  const EVP_MD *(*md)();
};

// The references below pick entries by index, so reordering this table changes which hash each of
// them names.
const Hash kHashes[] = {
    {"SHA-1", CKM_SHA_1_HMAC, CKG_MGF1_SHA1, EVP_sha1},
    {"SHA-224", CKM_SHA224_HMAC, CKG_MGF1_SHA224, EVP_sha224},
    {"SHA-256", CKM_SHA256_HMAC, CKG_MGF1_SHA256, EVP_sha256},
    {"SHA-384", CKM_SHA384_HMAC, CKG_MGF1_SHA384, EVP_sha384},
    {"SHA-512", CKM_SHA512_HMAC, CKG_MGF1_SHA512, EVP_sha512},
};
const Hash &kSha1 = kHashes[0];
const Hash &kSha224 = kHashes[1];
const Hash &kSha256 = kHashes[2];
const Hash &kSha384 = kHashes[3];
const Hash &kSha512 = kHashes[4];

// An OAEP scheme, as the mechanism's parameters and as OpenSSL's settings.
struct Scheme {
  // These refer to entries of the static kHashes, so a Scheme may be built from them anywhere,
  // including inside a thread.
  const Hash &hash;
  const Hash &mgf1;
  // Held by value: params() points into this vector, so a mechanism built from params() is valid
  // only while its Scheme lives and the label is unchanged.
  Bytes label;

  // Names a scheme for traces; for example kSha256, kSha1 and kLabel give "SHA-256 MGF1-SHA-1
  // label".
  std::string name() const {
    return std::string(hash.name) + " MGF1-" + mgf1.name + (label.empty() ? "" : " label");
  }
  // Not const, because pSourceData must be a non-const pointer into label. For kLabel this gives
  // source CKZ_DATA_SPECIFIED, the label's data and length 5.
  CK_RSA_PKCS_OAEP_PARAMS params() {
    return {hash.hmac, mgf1.mgf, label.empty() ? 0UL : CKZ_DATA_SPECIFIED, label.empty() ? nullptr : label.data(),
            label.size()};
  }
  bool configure(EVP_PKEY_CTX *ctx) const {
    // The padding is set before the digests because OpenSSL takes the OAEP and MGF1 digest
    // settings only once OAEP padding is chosen.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, hash.md()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf1.md()) != 1) {
      return false;
    }
    if (label.empty()) return true;
    // set0 takes ownership of the buffer only on success, so a copy is handed over. If the copy or
    // the call fails, the copy is freed below; OPENSSL_free accepts null.
    void *copy = OPENSSL_memdup(label.data(), label.size());
    if (copy != nullptr && EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) == 1) {
      return true;
    }
    OPENSSL_free(copy);
    return false;
  }
};

// Encrypts or decrypts in software; empty on failure.
Bytes softwareOaep(EVP_PKEY *key, const Scheme &scheme, const Bytes &input, bool encrypt) {
  // Returns an empty vector on any failure, so a failure shows up as a mismatch with kMessage in
  // the tests.
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (ctx == nullptr || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      !scheme.configure(ctx.get())) {
    return {};
  }
  size_t length = 0;
  // Encrypt and decrypt share one signature, so a single pointer serves both directions.
  const auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  // The first call, with a null output, gives an upper bound. The second gives the real length,
  // which for decryption is shorter, hence the resize.
  if (run(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) return {};
  Bytes output(length);
  if (run(ctx.get(), output.data(), &length, input.data(), input.size()) != 1) return {};
  output.resize(length);
  return output;
}

// The base class provides the function list f and the logged-in session that every helper here
// uses.
class OaepEmulation : public LoggedInSession {
 protected:
  void SetUp() override {
    LoggedInSession::SetUp();
    // Importing is skipped when the base setup failed, since there would be no session to create
    // objects in.
    if (HasFatalFailure()) return;
    // Each test starts with a 2048-bit pair, so blockLength is the modulus length the expectations
    // use.
    ASSERT_NO_FATAL_FAILURE(importRsaKey(2048));
  }

  // A software RSA key of the size (made once per process), imported into the token as
  // a session key pair.
  void importRsaKey(unsigned int bits) {
    // Slot 0 keeps the 1024-bit key. Every other size shares slot 1, so whichever size first fills
    // that slot is kept for the rest of the process.
    static Pkey keys[2];
    Pkey &made = keys[bits == 1024 ? 0 : 1];
    if (made == nullptr) made.reset(generated_rsa_key(bits));
    ASSERT_NE(nullptr, made);
    // The extra reference lets softwareKey's deleter drop one reference while the static slot
    // keeps the key alive for later tests.
    ASSERT_EQ(1, EVP_PKEY_up_ref(made.get()));
    softwareKey.reset(made.get());
    Bytes n = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_N);
    Bytes e = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_E);
    Bytes d = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_D);
    Bytes p = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    Bytes q = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    Bytes dp = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    Bytes dq = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    Bytes qinv = bignumOf(softwareKey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // The tests take this as the length of every ciphertext and wrapped key, and as the length a
    // query should return.
    blockLength = n.size();
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // No CKA_TOKEN is given, so both objects are session objects; CKA_PRIVATE on the private one
    // needs the logged-in session.
    CK_ATTRIBUTE publicTemplate[] = {
        {CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_ENCRYPT, &yes, 1}, {CKA_WRAP, &yes, 1},
        {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
    };
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_DECRYPT, &yes, 1}, {CKA_UNWRAP, &yes, 1}, {CKA_PRIVATE, &yes, 1},
        {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
        {CKA_PRIVATE_EXPONENT, d.data(), d.size()}, {CKA_PRIME_1, p.data(), p.size()},
        {CKA_PRIME_2, q.data(), q.size()}, {CKA_EXPONENT_1, dp.data(), dp.size()},
        {CKA_EXPONENT_2, dq.data(), dq.size()}, {CKA_COEFFICIENT, qinv.data(), qinv.size()},
    };
    // The counts 6 and 13 must match the template sizes. A second import overwrites publicKey and
    // privateKey with the new pair's handles.
    ASSERT_CKR(CKR_OK, f->C_CreateObject(session, publicTemplate, 6, &publicKey));
    ASSERT_CKR(CKR_OK, f->C_CreateObject(session, privateTemplate, 13, &privateKey));
  }

  // Encrypts on the token with a length query first; empty on failure.
  Bytes tokenEncrypt(CK_MECHANISM &mechanism, const Bytes &plain) {
    // Copied because C_Encrypt takes a non-const pointer. EXPECT is used instead of ASSERT because
    // gtest's fatal assertions only work in functions returning void.
    Bytes input = plain;
    CK_ULONG length = 0;
    EXPECT_CKR(CKR_OK, f->C_EncryptInit(session, &mechanism, publicKey));
    // The length query must keep the operation active so that the next call can complete it.
    EXPECT_CKR(CKR_OK, f->C_Encrypt(session, input.data(), input.size(), nullptr, &length));
    Bytes output(length);
    if (f->C_Encrypt(session, input.data(), input.size(), output.data(), &length) != CKR_OK) return {};
    output.resize(length);
    return output;
  }

  // Decrypts on the token; the result of the completing call goes to *rv.
  Bytes tokenDecrypt(CK_MECHANISM &mechanism, const Bytes &cipher, CK_RV *rv) {
    // The queried length is only an upper bound. For SHA-1 with MGF1-SHA1 and no label it is the
    // modulus length, so the output is cut to the length the completing call returns.
    Bytes input = cipher;
    CK_ULONG length = 0;
    EXPECT_CKR(CKR_OK, f->C_DecryptInit(session, &mechanism, privateKey));
    EXPECT_CKR(CKR_OK, f->C_Decrypt(session, input.data(), input.size(), nullptr, &length));
    Bytes output(length);
    *rv = f->C_Decrypt(session, input.data(), input.size(), output.data(), &length);
    // A refusal yields an empty vector, with the code left in *rv for the caller to check.
    output.resize(*rv == CKR_OK ? length : 0);
    return output;
  }

  // Makes a 16-byte AES key; extractable and sensitive pick the wrap and unwrap cases.
  CK_OBJECT_HANDLE generateAesKey(CK_BBOOL extractable, CK_BBOOL sensitive) {
    CK_MECHANISM mechanism = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG bytes = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_ENCRYPT, &yes, 1}, {CKA_EXTRACTABLE, &extractable, 1},
                           {CKA_SENSITIVE, &sensitive, 1}, {CKA_VALUE_LEN, &bytes, sizeof bytes}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_CKR(CKR_OK, f->C_GenerateKey(session, &mechanism, tmpl, 4, &key));
    return key;
  }

  Bytes keyValue(CK_OBJECT_HANDLE key) {
    // 64 bytes is room for any AES key. A sensitive key answers CK_UNAVAILABLE_INFORMATION, which
    // is mapped to an empty value.
    Bytes value(64);
    CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), value.size()};
    EXPECT_CKR(CKR_OK, f->C_GetAttributeValue(session, key, &attribute, 1));
    value.resize(attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : attribute.ulValueLen);
    return value;
  }

  // Unwraps an AES key with a template that gives its class, type and length, as the
  // suite's unwrap templates do.
  CK_RV unwrapAesKey(CK_MECHANISM &mechanism, Bytes wrapped, CK_ULONG valueLen, CK_OBJECT_HANDLE *key) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_KEY_TYPE, &aes, sizeof aes},
                           {CKA_DECRYPT, &yes, 1}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1},
                           {CKA_VALUE_LEN, &valueLen, sizeof valueLen}};
    return f->C_UnwrapKey(session, &mechanism, privateKey, wrapped.data(), wrapped.size(), tmpl, 6, key);
  }

  // Shares the static key through its own reference; it is replaced whenever importRsaKey runs.
  Pkey softwareKey;
  CK_ULONG blockLength = 0;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
};

// Covers 5 hashes × 5 MGF1 digests × 2 labels, which is 50 schemes. OAEP encryption is randomized,
// so each direction is checked by decrypting on the other side rather than by comparing
// ciphertexts.
TEST_F(OaepEmulation, EveryHashMgf1AndLabelAgreesWithSoftware) {
  for (const Hash &hash : kHashes) {
    for (const Hash &mgf1 : kHashes) {
      for (const Bytes &label : {Bytes{}, kLabel}) {
        Scheme scheme{hash, mgf1, label};
        SCOPED_TRACE(scheme.name());
        CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
        CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};

        const Bytes cipher = tokenEncrypt(mechanism, kMessage);
        // Any OAEP ciphertext is a full modulus block.
        EXPECT_EQ(blockLength, cipher.size());
        EXPECT_EQ(kMessage, softwareOaep(softwareKey.get(), scheme, cipher, /*encrypt=*/false));

        const Bytes softwareCipher = softwareOaep(softwareKey.get(), scheme, kMessage, /*encrypt=*/true);
        ASSERT_FALSE(softwareCipher.empty());
        CK_RV rv = CKR_GENERAL_ERROR;
        EXPECT_EQ(kMessage, tokenDecrypt(mechanism, softwareCipher, &rv));
        EXPECT_CKR(CKR_OK, rv);
      }
    }
  }
}

TEST_F(OaepEmulation, LengthQueryAndTooSmallBufferKeepTheOperation) {
  Scheme scheme{kSha256, kSha256, kLabel};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  Bytes plain = kMessage;

  ASSERT_CKR(CKR_OK, f->C_EncryptInit(session, &mechanism, publicKey));
  CK_ULONG length = 0;
  ASSERT_CKR(CKR_OK, f->C_Encrypt(session, plain.data(), plain.size(), nullptr, &length));
  EXPECT_EQ(blockLength, length);
  Bytes cipher(blockLength);
  // One byte short must give CKR_BUFFER_TOO_SMALL, report the needed length and keep the
  // operation, so the next call still succeeds.
  length = blockLength - 1;
  ASSERT_CKR(CKR_BUFFER_TOO_SMALL, f->C_Encrypt(session, plain.data(), plain.size(), cipher.data(), &length));
  EXPECT_EQ(blockLength, length);
  ASSERT_CKR(CKR_OK, f->C_Encrypt(session, plain.data(), plain.size(), cipher.data(), &length));
  // After a successful single-part call the operation has ended.
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, f->C_Encrypt(session, plain.data(), plain.size(), cipher.data(), &length));

  ASSERT_CKR(CKR_OK, f->C_DecryptInit(session, &mechanism, privateKey));
  ASSERT_CKR(CKR_OK, f->C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &length));
  // For SHA-256 on the 2048-bit key this is 256 - 64 - 2 = 190 bytes.
  EXPECT_EQ(blockLength - 2 * 32 - 2, length) << "the longest message the block holds";
  // A 15-byte buffer for the 16-byte message: the answer reports exactly 16 and still keeps the
  // operation for the retry.
  Bytes decrypted(kMessage.size() - 1);
  length = decrypted.size();
  ASSERT_CKR(CKR_BUFFER_TOO_SMALL, f->C_Decrypt(session, cipher.data(), cipher.size(), decrypted.data(), &length));
  EXPECT_EQ(kMessage.size(), length);
  decrypted.resize(length);
  ASSERT_CKR(CKR_OK, f->C_Decrypt(session, cipher.data(), cipher.size(), decrypted.data(), &length));
  EXPECT_EQ(kMessage, decrypted);
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED,
             f->C_Decrypt(session, cipher.data(), cipher.size(), decrypted.data(), &length));
}

TEST_F(OaepEmulation, RefusedInputsEndTheOperation) {
  Scheme scheme{kSha256, kSha1, {}};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  const Bytes cipher = softwareOaep(softwareKey.get(), scheme, kMessage, /*encrypt=*/true);
  ASSERT_EQ(blockLength, cipher.size());
  Bytes tampered = cipher;
  // Flipping one bit of byte 128 breaks the OAEP decoding check.
  tampered[blockLength / 2] ^= 0x01;
  // Same hashes but with kLabel, while the token's mechanism has no label, so the decoding fails.
  Bytes otherLabel = softwareOaep(softwareKey.get(), Scheme{kSha256, kSha1, kLabel}, kMessage, /*encrypt=*/true);
  // 255 bytes, one short of the block, is refused on length before any decoding.
  const Bytes tooShort(cipher.begin(), cipher.end() - 1);

  struct Case {
    const char *what;
    Bytes cipher;
    CK_RV expected;
  };
  const Case cases[] = {
      {"tampered ciphertext", tampered, CKR_ENCRYPTED_DATA_INVALID},
      {"another label", otherLabel, CKR_ENCRYPTED_DATA_INVALID},
      {"shorter than the modulus", tooShort, CKR_ENCRYPTED_DATA_LEN_RANGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(tokenDecrypt(mechanism, c.cipher, &rv).empty());
    EXPECT_CKR(c.expected, rv);
    // Nothing is left active: a new operation starts.
    EXPECT_EQ(kMessage, tokenDecrypt(mechanism, cipher, &rv));
  }

  // The longest message fits; one byte more does not.
  Bytes longest(blockLength - 2 * 32 - 2, 0x5A);
  // 190 bytes of 0x5A round-trips; 191 is refused and ends the operation, as the
  // CKR_OPERATION_NOT_INITIALIZED that follows shows.
  EXPECT_EQ(longest, softwareOaep(softwareKey.get(), scheme, tokenEncrypt(mechanism, longest), false));
  Bytes tooLong(longest.size() + 1, 0x5A);
  Bytes cipherOut(blockLength);
  CK_ULONG length = cipherOut.size();
  ASSERT_CKR(CKR_OK, f->C_EncryptInit(session, &mechanism, publicKey));
  EXPECT_CKR(CKR_DATA_LEN_RANGE, f->C_Encrypt(session, tooLong.data(), tooLong.size(), cipherOut.data(), &length));
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED,
             f->C_Encrypt(session, longest.data(), longest.size(), cipherOut.data(), &length));
}

TEST_F(OaepEmulation, KeyTooSmallForTheHashIsRefusedAtInit) {
  // Replaces softwareKey, blockLength and both handles with a 1024-bit pair (128 bytes).
  ASSERT_NO_FATAL_FAILURE(importRsaKey(1024));
  Scheme scheme{kSha512, kSha512, {}};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  // SHA-512 needs 2*64 + 2 = 130 bytes of padding, more than the 128-byte block, so no message
  // fits and Init itself refuses.
  EXPECT_CKR(CKR_KEY_SIZE_RANGE, f->C_EncryptInit(session, &mechanism, publicKey));
  EXPECT_CKR(CKR_KEY_SIZE_RANGE, f->C_DecryptInit(session, &mechanism, privateKey));
  // No backend operation stays behind.
  Scheme fitting{kSha256, kSha256, {}};
  CK_RSA_PKCS_OAEP_PARAMS fittingParams = fitting.params();
  CK_MECHANISM fittingMechanism = {CKM_RSA_PKCS_OAEP, &fittingParams, sizeof fittingParams};
  // SHA-256 leaves 128 - 66 = 62 bytes, enough for kMessage. This Init succeeding shows the
  // refused ones left nothing active.
  EXPECT_EQ(kMessage, softwareOaep(softwareKey.get(), fitting, tokenEncrypt(fittingMechanism, kMessage), false));
}

// The backend guards the session's emulated operation against others; an unwrapping
// neither meets it nor ends it.
TEST_F(OaepEmulation, AnActiveOperationIsTheBackendsToGuard) {
  Scheme scheme{kSha384, kSha384, {}};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_CKR(CKR_OK, f->C_EncryptInit(session, &mechanism, publicKey));
  // While the OAEP encryption is pending, a second Init is refused whether it asks for plain
  // PKCS#1 or the same OAEP mechanism.
  EXPECT_CKR(CKR_OPERATION_ACTIVE, f->C_EncryptInit(session, &pkcs, publicKey));
  EXPECT_CKR(CKR_OPERATION_ACTIVE, f->C_EncryptInit(session, &mechanism, publicKey));
  CK_OBJECT_HANDLE unwrapped = CK_INVALID_HANDLE;
  const Bytes value(32, 0x24);
  // An unwrap with the same OAEP mechanism succeeds in the middle of the pending encryption.
  EXPECT_CKR(CKR_OK, unwrapAesKey(mechanism, softwareOaep(softwareKey.get(), scheme, value, true), 32, &unwrapped));
  EXPECT_EQ(value, keyValue(unwrapped));
  Bytes plain = kMessage;
  Bytes cipher(blockLength);
  CK_ULONG length = cipher.size();
  // The encryption begun before the unwrap still completes afterwards with its own scheme.
  ASSERT_CKR(CKR_OK, f->C_Encrypt(session, plain.data(), plain.size(), cipher.data(), &length));
  EXPECT_EQ(kMessage, softwareOaep(softwareKey.get(), scheme, cipher, false));
}

// Each session keeps its own pending operation.
TEST_F(OaepEmulation, SessionsOnThreadsKeepTheirOwnSchemes) {
  std::vector<std::thread> threads;
  // The hashes by address: a braced list of them would hold copies that end with the
  // loop, before the threads are done with them.
  for (const Hash *hash : {&kSha224, &kSha256, &kSha384, &kSha512}) {
    // Each thread builds its own Scheme, so params points into a label owned by that thread, and
    // opens its own session. The session key pair is used from those sessions too.
    threads.emplace_back([this, hash] {
      Scheme scheme{*hash, kSha1, kLabel};
      CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
      CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
      CK_SESSION_HANDLE own = CK_INVALID_HANDLE;
      ASSERT_CKR(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &own));
      // Three rounds of encrypt and decrypt per session check that concurrent sessions never pick
      // up each other's OAEP parameters.
      for (int round = 0; round < 3; ++round) {
        Bytes plain = kMessage;
        Bytes cipher(blockLength);
        CK_ULONG length = cipher.size();
        ASSERT_CKR(CKR_OK, f->C_EncryptInit(own, &mechanism, publicKey));
        ASSERT_CKR(CKR_OK, f->C_Encrypt(own, plain.data(), plain.size(), cipher.data(), &length));
        EXPECT_EQ(kMessage, softwareOaep(softwareKey.get(), scheme, cipher, /*encrypt=*/false));
        Bytes decrypted(blockLength);
        length = decrypted.size();
        ASSERT_CKR(CKR_OK, f->C_DecryptInit(own, &mechanism, privateKey));
        ASSERT_CKR(CKR_OK, f->C_Decrypt(own, cipher.data(), cipher.size(), decrypted.data(), &length));
        decrypted.resize(length);
        EXPECT_EQ(kMessage, decrypted);
      }
      EXPECT_CKR(CKR_OK, f->C_CloseSession(own));
    });
  }
  // Every thread is joined before the fixture's teardown closes the session the keys belong to.
  for (std::thread &thread : threads) thread.join();
}

TEST_F(OaepEmulation, ClosingTheSessionOrFinalisingDropsThePendingOperation) {
  Scheme scheme{kSha224, kSha224, kLabel};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  Bytes plain = kMessage;
  Bytes cipher(blockLength);
  for (SessionEnd end : kSessionEnds) {
    SCOPED_TRACE(sessionEndName(end));
    CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other));
    ASSERT_CKR(CKR_OK, f->C_EncryptInit(other, &mechanism, publicKey));
    ASSERT_CKR(CKR_OK, endSession(f, end, other));
    // For ends other than closing the one session, the fixture's session and its session keys are
    // not used again: a user session is opened into session and the pair imported anew, for the
    // later rounds and the teardown.
    if (end != SessionEnd::CloseSession) {
      ASSERT_CKR(CKR_OK, openUserSession(f, &session));
      ASSERT_NO_FATAL_FAILURE(importRsaKey(2048));
    }
    // A new session may get the old handle; it has no operation.
    CK_SESSION_HANDLE fresh = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &fresh));
    CK_ULONG length = cipher.size();
    // Even when it reuses the ended session's handle, the fresh session has no pending encryption.
    EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, f->C_Encrypt(fresh, plain.data(), plain.size(), cipher.data(), &length));
    EXPECT_CKR(CKR_OK, f->C_CloseSession(fresh));
  }
}

// A sensitive key's value never shows in CKA_VALUE; it is wrapped all the same.
TEST_F(OaepEmulation, WrapsAndUnwrapsAnAesKeyWithSha256) {
  Scheme scheme{kSha256, kSha256, {}};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  for (CK_BBOOL sensitive : {CK_FALSE, CK_TRUE}) {
    SCOPED_TRACE(sensitive ? "sensitive key" : "key not sensitive");
    const CK_OBJECT_HANDLE aesKey = generateAesKey(CK_TRUE, sensitive);

    CK_ULONG length = 0;
    // A null buffer gives the wrapped length, one modulus block; a buffer one byte short gives
    // CKR_BUFFER_TOO_SMALL with that length.
    ASSERT_CKR(CKR_OK, f->C_WrapKey(session, &mechanism, publicKey, aesKey, nullptr, &length));
    EXPECT_EQ(blockLength, length);
    Bytes wrapped(blockLength);
    length = blockLength - 1;
    EXPECT_CKR(CKR_BUFFER_TOO_SMALL, f->C_WrapKey(session, &mechanism, publicKey, aesKey, wrapped.data(), &length));
    EXPECT_EQ(blockLength, length);
    ASSERT_CKR(CKR_OK, f->C_WrapKey(session, &mechanism, publicKey, aesKey, wrapped.data(), &length));
    ASSERT_EQ(blockLength, length);
    const Bytes value = softwareOaep(softwareKey.get(), scheme, wrapped, /*encrypt=*/false);
    // Software decryption of the token's wrapping recovers the 16 key bytes even for the sensitive
    // key, whose CKA_VALUE cannot be read.
    ASSERT_EQ(16U, value.size());
    if (!sensitive) {
      EXPECT_EQ(keyValue(aesKey), value);
    }

    // The token's own wrapping and a wrapping in software both unwrap to the key.
    const Bytes softwareWrapped = softwareOaep(softwareKey.get(), scheme, value, /*encrypt=*/true);
    // Both the token's wrapping and a fresh software one must unwrap to a key that decrypts what
    // the original key encrypted.
    for (const Bytes &data : {wrapped, softwareWrapped}) {
      CK_OBJECT_HANDLE unwrapped = CK_INVALID_HANDLE;
      ASSERT_CKR(CKR_OK, unwrapAesKey(mechanism, data, 16, &unwrapped));
      EXPECT_EQ(value, keyValue(unwrapped));
      Bytes iv(16, 0);
      CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), iv.size()};
      Bytes block(16, 0x33);
      Bytes encrypted(16);
      CK_ULONG encryptedLength = encrypted.size();
      ASSERT_CKR(CKR_OK, f->C_EncryptInit(session, &cbc, aesKey));
      ASSERT_CKR(CKR_OK, f->C_Encrypt(session, block.data(), block.size(), encrypted.data(), &encryptedLength));
      ASSERT_CKR(CKR_OK, f->C_DecryptInit(session, &cbc, unwrapped));
      Bytes decrypted(16);
      CK_ULONG decryptedLength = decrypted.size();
      ASSERT_CKR(CKR_OK,
                 f->C_Decrypt(session, encrypted.data(), encrypted.size(), decrypted.data(), &decryptedLength));
      EXPECT_EQ(block, decrypted) << "the unwrapped key works as the original";
    }
  }
  // The transient key that carried the sensitive one is gone.
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_ATTRIBUTE secretKeys = {CKA_CLASS, &secretClass, sizeof secretClass};
  ASSERT_CKR(CKR_OK, f->C_FindObjectsInit(session, &secretKeys, 1));
  CK_OBJECT_HANDLE found[16];
  CK_ULONG count = 0;
  ASSERT_CKR(CKR_OK, f->C_FindObjects(session, found, 16, &count));
  EXPECT_CKR(CKR_OK, f->C_FindObjectsFinal(session));
  EXPECT_EQ(6U, count) << "two generated keys and four unwrapped ones";
}

TEST_F(OaepEmulation, WrapAndUnwrapRefusals) {
  Scheme scheme{kSha256, kSha256, {}};
  CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
  struct WrapCase {
    const char *what;
    CK_OBJECT_HANDLE wrappingKey;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  };
  const CK_OBJECT_HANDLE aesKey = generateAesKey(CK_TRUE, CK_FALSE);
  const WrapCase wrapCases[] = {
      {"not extractable", publicKey, generateAesKey(CK_FALSE, CK_FALSE), CKR_KEY_UNEXTRACTABLE},
      {"not a secret key", publicKey, privateKey, CKR_KEY_NOT_WRAPPABLE},
      {"no such key", publicKey, 0x7FFFFF, CKR_KEY_HANDLE_INVALID},
      {"wrapping with the private key", privateKey, aesKey, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
      {"wrapping with an AES key", aesKey, aesKey, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
  };
  for (const WrapCase &c : wrapCases) {
    SCOPED_TRACE(c.what);
    CK_ULONG length = 0;
    // Each case uses a length query with a null buffer, so the refusal must come before any output
    // is produced.
    EXPECT_CKR(c.expected, f->C_WrapKey(session, &mechanism, c.wrappingKey, c.key, nullptr, &length));
  }

  const Bytes value(16, 0x42);
  Bytes wrapped = softwareOaep(softwareKey.get(), scheme, value, /*encrypt=*/true);
  Bytes tampered = wrapped;
  tampered[blockLength / 2] ^= 0x01;
  struct UnwrapCase {
    const char *what;
    Bytes wrapped;
    CK_ULONG valueLen;
    CK_RV expected;
  };
  const UnwrapCase unwrapCases[] = {
      {"tampered", tampered, 16, CKR_WRAPPED_KEY_INVALID},
      {"shorter than the modulus", Bytes(wrapped.begin(), wrapped.end() - 1), 16, CKR_WRAPPED_KEY_LEN_RANGE},
      {"another CKA_VALUE_LEN", wrapped, 24, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const UnwrapCase &c : unwrapCases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_CKR(c.expected, unwrapAesKey(mechanism, c.wrapped, c.valueLen, &key));
    // No handle may be written out on a refusal.
    EXPECT_EQ(CK_INVALID_HANDLE, key);
  }
  // No decryption stays active after a refusal.
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // Unwrap decrypts on the session, so this final success shows that none of the refusals left a
  // decryption active.
  EXPECT_CKR(CKR_OK, unwrapAesKey(mechanism, wrapped, 16, &key));
}

// SHA-1 with MGF1-SHA1 and no label is SoftHSM2's own, which answers a length query for
// a decryption with the modulus length and refuses a bad block with CKR_GENERAL_ERROR;
// the emulation answers the longest message and CKR_ENCRYPTED_DATA_INVALID.
TEST_F(OaepEmulation, Sha1WithoutLabelIsTheBackendsOwn) {
  struct Case {
    Scheme scheme;
    CK_ULONG queriedLength;
    CK_RV tamperedResult;
  };
  const Case cases[] = {
      {{kSha1, kSha1, {}}, blockLength, CKR_GENERAL_ERROR},
      {{kSha1, kSha1, kLabel}, blockLength - 2 * 20 - 2, CKR_ENCRYPTED_DATA_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scheme.name());
    Scheme scheme = c.scheme;
    CK_RSA_PKCS_OAEP_PARAMS params = scheme.params();
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_OAEP, &params, sizeof params};
    Bytes cipher = tokenEncrypt(mechanism, kMessage);
    EXPECT_EQ(kMessage, softwareOaep(softwareKey.get(), scheme, cipher, /*encrypt=*/false));
    ASSERT_CKR(CKR_OK, f->C_DecryptInit(session, &mechanism, privateKey));
    CK_ULONG length = 0;
    ASSERT_CKR(CKR_OK, f->C_Decrypt(session, cipher.data(), cipher.size(), nullptr, &length));
    EXPECT_EQ(c.queriedLength, length);
    // The ciphertext is tampered only after the query, which keeps the operation, so the
    // completing call judges the damaged block.
    cipher[blockLength / 2] ^= 0x01;
    Bytes output(length);
    EXPECT_CKR(c.tamperedResult, f->C_Decrypt(session, cipher.data(), cipher.size(), output.data(), &length));
  }
}

}  // namespace
}  // namespace zorvel::test
