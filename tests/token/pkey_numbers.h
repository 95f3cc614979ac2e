// The big numbers of a software key (OpenSSL's EVP_PKEY), as the big-endian bytes a
// PKCS#11 template carries, for tests that make token keys from software ones.
#ifndef ZORVEL_TESTS_TOKEN_PKEY_NUMBERS_H
#define ZORVEL_TESTS_TOKEN_PKEY_NUMBERS_H

#include "pkcs11.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <vector>

namespace zorvel::test {

// The key's parameter `name` (OSSL_PKEY_PARAM_RSA_N and the like); empty when the key has
// none.
inline std::vector<CK_BYTE> bignumOf(const EVP_PKEY *key, const char *name) {
  BIGNUM *number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return {};
  std::vector<CK_BYTE> bytes(BN_num_bytes(number));
  BN_bn2bin(number, bytes.data());
  BN_free(number);
  return bytes;
}

}  // namespace zorvel::test

#endif
