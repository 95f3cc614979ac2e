/*
 * Converts an RSA private key's eight big-integer components to and from a DER PKCS#8
 * PrivateKeyInfo, going through an OpenSSL EVP_PKEY both ways. Encoding pushes the components into
 * a parameter builder, makes a key pair from them and serializes it. Decoding parses the
 * PrivateKeyInfo, decodes its inner RSAPrivateKey and reads the components back in kParameterNames
 * order. The three encode and decode functions clear OpenSSL's error queue before returning.
 */
#include "building_blocks/rsa_private_key_info.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <utility>

namespace zorvel::core {
namespace {

// OpenSSL's names of the components, in the order of kRsaPrivateComponentTypes.
constexpr std::array<const char *, kRsaPrivateComponentTypes.size()> kParameterNames = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// One deleter for every OpenSSL type held here, chosen by overload; BIGNUMs are cleared before
// they are freed because they carry private values.
struct OpenSslFree {
  void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
  void operator()(OSSL_PARAM_BLD *builder) const { OSSL_PARAM_BLD_free(builder); }
  void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
  void operator()(PKCS8_PRIV_KEY_INFO *info) const { PKCS8_PRIV_KEY_INFO_free(info); }
  void operator()(OSSL_DECODER_CTX *ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Slot i of components.values is pushed under kParameterNames[i]. Null on any failure, including a
// value longer than INT_MAX bytes, which BN_bin2bn cannot take as an int length.
Owned<EVP_PKEY> keyFromComponents(const RsaPrivateComponents &components) {
  Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (builder == nullptr) return nullptr;
  // The builder keeps only pointers to these BIGNUMs, so they must live until
  // OSSL_PARAM_BLD_to_param has read them.
  std::array<Owned<BIGNUM>, kParameterNames.size()> numbers;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::vector<CK_BYTE> &value = components.values[i];
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    numbers[i].reset(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
    if (numbers[i] == nullptr || OSSL_PARAM_BLD_push_BN(builder.get(), kParameterNames[i], numbers[i].get()) != 1) {
      return nullptr;
    }
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return Owned<EVP_PKEY>(key);
}

// Each value comes out big-endian with no leading zero bytes, so a zero component becomes an empty
// vector. Returns false at the first parameter the key lacks, leaving the components before it
// already filled.
bool componentsFromKey(const EVP_PKEY *key, RsaPrivateComponents *components) {
  for (std::size_t i = 0; i < kParameterNames.size(); ++i) {
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, kParameterNames[i], &raw) != 1) return false;
    const Owned<BIGNUM> number(raw);
    std::vector<CK_BYTE> &value = components->values[i];
    value.assign(static_cast<std::size_t>(BN_num_bytes(number.get())), 0);
    BN_bn2bin(number.get(), value.data());
  }
  return true;
}

// The key of a PrivateKeyInfo whose algorithm is rsaEncryption: its private key, exactly one
// RSAPrivateKey, decoded as OpenSSL's "RSA". Not by EVP_PKCS82PKEY, which copies the
// algorithm's name into a buffer on its stack and compares it with strcmp (OpenSSL 3.5): the
// namespace's strcmp reads whole words past the name's end, and memcheck reports the buffer's
// unwritten bytes (see curve_substitution.cpp).
Owned<EVP_PKEY> rsaKeyOf(const PKCS8_PRIV_KEY_INFO *info) {
  const ASN1_OBJECT *algorithm = nullptr;
  const unsigned char *der = nullptr;
  int length = 0;
  if (PKCS8_pkey_get0(&algorithm, &der, &length, nullptr, info) != 1 || OBJ_obj2nid(algorithm) != NID_rsaEncryption ||
      length <= 0) {
    return nullptr;
  }
  EVP_PKEY *key = nullptr;
  Owned<OSSL_DECODER_CTX> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  // The decoder lowers `left` by what it consumes; requiring 0 afterwards refuses trailing bytes
  // behind the RSAPrivateKey.
  std::size_t left = static_cast<std::size_t>(length);
  const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder.get(), &der, &left) == 1;
  // The key is taken into ownership even when decoding failed, so whatever the decoder left there
  // is freed.
  Owned<EVP_PKEY> owned(key);
  return decoded && left == 0 ? std::move(owned) : nullptr;
}

}  // namespace

// Wipes each value in place before the vectors release their memory.
RsaPrivateComponents::~RsaPrivateComponents() {
  for (std::vector<CK_BYTE> &value : values) OPENSSL_cleanse(value.data(), value.size());
}

bool encodePrivateKeyInfo(const RsaPrivateComponents &components, std::vector<CK_BYTE> *der) {
  const Owned<EVP_PKEY> key = keyFromComponents(components);
  const Owned<PKCS8_PRIV_KEY_INFO> info(key != nullptr ? EVP_PKEY2PKCS8(key.get()) : nullptr);
  // The first pass, with no output pointer, only measures the encoding; the second writes it into
  // a buffer of exactly that size and must report the same count.
  const int length = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
  bool encoded = length > 0;
  if (encoded) {
    der->assign(static_cast<std::size_t>(length), 0);
    // i2d moves the pointer it is given past what it wrote, so it gets a copy rather than the
    // vector's own pointer.
    unsigned char *out = der->data();
    encoded = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) == length;
  }
  ERR_clear_error();
  return encoded;
}

// Bytes occupied by the PrivateKeyInfo at the start of der, with anything after it allowed: a
// 100-byte encoding followed by 3 other bytes gives 100. Gives 0 when none parses or when length
// exceeds LONG_MAX, which d2i takes as a long.
std::size_t leadingPrivateKeyInfoLength(const CK_BYTE *der, std::size_t length) {
  if (length > static_cast<std::size_t>(LONG_MAX)) return 0;
  const unsigned char *in = der;
  const Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(length)));
  ERR_clear_error();
  return info != nullptr ? static_cast<std::size_t>(in - der) : 0;
}

bool decodePrivateKeyInfo(const CK_BYTE *der, std::size_t length, RsaPrivateComponents *components) {
  if (length > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char *in = der;
  const Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(length)));
  // Unlike leadingPrivateKeyInfoLength, the PrivateKeyInfo must fill the whole buffer.
  const Owned<EVP_PKEY> key(info != nullptr && in == der + length ? rsaKeyOf(info.get()) : nullptr);
  const bool decoded =
      key != nullptr && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA && componentsFromKey(key.get(), components);
  ERR_clear_error();
  return decoded;
}

}  // namespace zorvel::core
