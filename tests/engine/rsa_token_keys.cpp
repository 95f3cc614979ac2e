/*
 * Builds RSA keys for tests in three forms: OpenSSL software keys, copies bound to an engine as
 * legacy RSA objects, and PKCS#11 objects on a token reached through a library loaded with dlopen.
 * Key components are read with EVP_PKEY_get_bn_param: key_param turns them into big-endian byte
 * vectors that import packs into CK_ATTRIBUTE templates, while param_bn hands BIGNUMs to the
 * RSA_set0_* calls. A TokenKeys must be opened (library loaded, initialised, session opened, user
 * logged in) before create, import, modulus or count are used, and its destructor closes the
 * session and unloads the library. software_public_key goes the other way, building an OpenSSL
 * public key from a modulus and an exponent.
 */
#include "rsa_token_keys.h"

#include "generated_rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/param_build.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

// The caller owns the returned key and frees it with EVP_PKEY_free; nullptr means generation
// failed.
EVP_PKEY *make_software_rsa(int bits)
{
    return generated_rsa_key(static_cast<unsigned int>(bits));
}

// Gives the parameter as minimal big-endian bytes, so exponent 65537 becomes {0x01, 0x00, 0x01}; a
// parameter the key lacks, or a failed read, gives an empty vector.
std::vector<unsigned char> key_param(const EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    std::vector<unsigned char> bytes;
    if (EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        bytes.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, bytes.data());
    }
    // Clearing before the free leaves no copy of private components such as D or the primes in
    // freed memory; BN_clear_free accepts the nullptr left by a failed read.
    BN_clear_free(bn);
    return bytes;
}

namespace {

// The caller owns the new BIGNUM; a key without the parameter yields nullptr.
BIGNUM *param_bn(const EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return bn;
}

} // namespace

// With publicOnly only n and e are set, so the copy can verify and encrypt but holds no private
// exponent. Each BIGNUM passed to a set0 call belongs to the RSA from then on.
RSA *engine_rsa_copy(ENGINE *engine, const EVP_PKEY *key, bool publicOnly)
{
    RSA *rsa = RSA_new_method(engine);
    if (rsa == nullptr)
        return nullptr;
    BIGNUM *d = publicOnly ? nullptr : param_bn(key, OSSL_PKEY_PARAM_RSA_D);
    // RSA_set0_key refuses a fresh RSA without both n and e, and the half-built RSA is freed.
    if (!RSA_set0_key(rsa, param_bn(key, OSSL_PKEY_PARAM_RSA_N), param_bn(key, OSSL_PKEY_PARAM_RSA_E), d)) {
        RSA_free(rsa);
        return nullptr;
    }
    if (!publicOnly) {
        RSA_set0_factors(rsa, param_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1), param_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
        RSA_set0_crt_params(rsa, param_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                            param_bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                            param_bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    }
    return rsa;
}

// On success EVP_PKEY_assign_RSA moves rsa into pkey, so only pkey is freed later. On failure both
// are freed; each free accepts nullptr, which covers an RSA that was never made.
EVP_PKEY *engine_pkey_copy(ENGINE *engine, const EVP_PKEY *key, bool publicOnly)
{
    RSA *rsa = engine_rsa_copy(engine, key, publicOnly);
    EVP_PKEY *pkey = rsa != nullptr ? EVP_PKEY_new() : nullptr;
    if (pkey == nullptr || !EVP_PKEY_assign_RSA(pkey, rsa)) {
        EVP_PKEY_free(pkey);
        RSA_free(rsa);
        return nullptr;
    }
    return pkey;
}

// The session is closed only when open got as far as opening one.
TokenKeys::~TokenKeys()
{
    if (f_ != nullptr && session_ != 0)
        f_->C_CloseSession(session_);
    if (library_ != nullptr)
        dlclose(library_);
}

// Each step returns false at its first failure and leaves what it set up for the destructor. An
// already initialised library and an already logged-in user count as success, so several TokenKeys
// in one process can share the library.
bool TokenKeys::open(const std::string &libraryPath)
{
    library_ = dlopen(libraryPath.c_str(), RTLD_NOW);
    if (library_ == nullptr)
        return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_, "C_GetFunctionList"));
    if (getList == nullptr || getList(&f_) != CKR_OK)
        return false;
    CK_RV rv = f_->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return false;
    // The session is read-write on slot 0, as storing token objects with C_CreateObject needs.
    if (f_->C_OpenSession(0, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK)
        return false;
    // If the PIN variable is unset, open fails after the session is already open; the destructor
    // still closes it.
    const char *pin = getenv("ZORVEL_TEST_USER_PIN");
    if (pin == nullptr)
        return false;
    rv = f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)), strlen(pin));
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

// Every entry of attrs whose type matches an entry of extra takes that entry, and types not yet
// present are appended. For example, with attrs {CKA_TOKEN true} and extra {CKA_TOKEN false,
// CKA_LABEL}, TOKEN becomes false and LABEL is added. Returns 0 when C_CreateObject fails, and
// callers treat 0 as failure.
CK_OBJECT_HANDLE TokenKeys::create(std::vector<CK_ATTRIBUTE> attrs, const std::vector<CK_ATTRIBUTE> &extra)
{
    /* A later entry of the same type replaces the earlier one. */
    for (const CK_ATTRIBUTE &override : extra) {
        bool replaced = false;
        for (CK_ATTRIBUTE &attr : attrs)
            if (attr.type == override.type) {
                attr = override;
                replaced = true;
            }
        if (!replaced)
            attrs.push_back(override);
    }
    CK_OBJECT_HANDLE object = 0;
    if (f_->C_CreateObject(session_, attrs.data(), attrs.size(), &object) != CKR_OK)
        return 0;
    return object;
}

namespace {

// These are non-const because CK_ATTRIBUTE holds a non-const pointer; templates point at them for
// the whole run.
CK_BBOOL kTrue = CK_TRUE;
CK_KEY_TYPE kRsa = CKK_RSA;
CK_OBJECT_CLASS kPublic = CKO_PUBLIC_KEY;
CK_OBJECT_CLASS kPrivate = CKO_PRIVATE_KEY;

// The attribute points into value's buffer, so value must stay alive and unresized until the
// attribute has been used.
CK_ATTRIBUTE bytes_attr(CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> &value)
{
    return {type, value.data(), value.size()};
}

/* A key component: its attribute and the key parameter it comes from. */
struct KeyPart {
    CK_ATTRIBUTE_TYPE type;
    const char *param;
};

const std::vector<KeyPart> kPublicParts = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
                                           {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E}};
const std::vector<KeyPart> kPrivateParts = {
    {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
    {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
    {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
    {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
    {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
    {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
    {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
};

} // namespace

CK_OBJECT_HANDLE TokenKeys::import(const EVP_PKEY *key, std::vector<CK_ATTRIBUTE> attrs, bool isPrivate,
                                   const std::vector<CK_ATTRIBUTE> &extra)
{
    const std::vector<KeyPart> &parts = isPrivate ? kPrivateParts : kPublicParts;
    // values owns the bytes that each added attribute points to and lives until create returns. A
    // missing parameter gives a zero-length attribute.
    std::vector<std::vector<unsigned char>> values;
    values.reserve(parts.size());
    for (const KeyPart &part : parts) {
        values.push_back(key_param(key, part.param));
        attrs.push_back(bytes_attr(part.type, values.back()));
    }
    return create(attrs, extra);
}

// Makes a token object that may encrypt and verify; extra can override any entry, for example
// {CKA_TOKEN, false} to make a session object.
CK_OBJECT_HANDLE TokenKeys::import_public(const EVP_PKEY *key, const std::vector<CK_ATTRIBUTE> &extra)
{
    return import(key,
                  {{CKA_CLASS, &kPublic, sizeof kPublic},
                   {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
                   {CKA_TOKEN, &kTrue, 1},
                   {CKA_ENCRYPT, &kTrue, 1},
                   {CKA_VERIFY, &kTrue, 1}},
                  false, extra);
}

// Makes a private, sensitive token key that may decrypt and sign.
CK_OBJECT_HANDLE TokenKeys::import_private(const EVP_PKEY *key, const std::vector<CK_ATTRIBUTE> &extra)
{
    return import(key,
                  {{CKA_CLASS, &kPrivate, sizeof kPrivate},
                   {CKA_KEY_TYPE, &kRsa, sizeof kRsa},
                   {CKA_TOKEN, &kTrue, 1},
                   {CKA_PRIVATE, &kTrue, 1},
                   {CKA_SENSITIVE, &kTrue, 1},
                   {CKA_DECRYPT, &kTrue, 1},
                   {CKA_SIGN, &kTrue, 1}},
                  true, extra);
}

// The public object is imported first; if the private import then fails, the public object stays
// on the token.
bool TokenKeys::import_pair(const EVP_PKEY *key)
{
    return import_public(key) != 0 && import_private(key) != 0;
}

// Two-call read: the first call, with a null pValue, learns the length, and the second fills the
// buffer. Failure or an unavailable length gives an empty vector.
std::vector<unsigned char> TokenKeys::modulus(CK_OBJECT_HANDLE object)
{
    CK_ATTRIBUTE attr = {CKA_MODULUS, nullptr, 0};
    std::vector<unsigned char> value;
    if (f_->C_GetAttributeValue(session_, object, &attr, 1) != CKR_OK || attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return value;
    value.resize(attr.ulValueLen);
    attr.pValue = value.data();
    if (f_->C_GetAttributeValue(session_, object, &attr, 1) != CKR_OK)
        value.clear();
    return value;
}

// Counts the objects of keyClass whose modulus is the key's, narrowed by extra. It fetches handles
// 16 at a time until a call finds none, so 20 matches are read as 16, then 4, then 0. A failed
// C_FindObjectsInit also gives 0.
CK_ULONG TokenKeys::count(const EVP_PKEY *key, CK_OBJECT_CLASS keyClass, const std::vector<CK_ATTRIBUTE> &extra)
{
    std::vector<unsigned char> n = key_param(key, OSSL_PKEY_PARAM_RSA_N);
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &keyClass, sizeof keyClass}, bytes_attr(CKA_MODULUS, n)};
    tmpl.insert(tmpl.end(), extra.begin(), extra.end());
    CK_ULONG total = 0;
    if (f_->C_FindObjectsInit(session_, tmpl.data(), static_cast<CK_ULONG>(tmpl.size())) != CKR_OK)
        return 0;
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG found = 0;
    while (f_->C_FindObjects(session_, handles, 16, &found) == CKR_OK && found > 0)
        total += found;
    f_->C_FindObjectsFinal(session_);
    return total;
}

// Builds a public RSA key from n and e through EVP_PKEY_fromdata; returns nullptr on failure, and
// the caller frees the key. The context, params and builder are freed on every path.
EVP_PKEY *software_public_key(const BIGNUM *n, const BIGNUM *e)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}
