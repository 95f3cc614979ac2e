#include "building_blocks/rsa_modulus.h"

#include "building_blocks/secret_key_value.h"

#include <algorithm>
#include <cstddef>

namespace zorvel::core {
namespace {

// Room for the modulus of the largest RSA key OpenSSL takes (16384 bits) and a few leading
// zero bytes. The modulus is read at every Init of raw RSA, so it is read straight into
// this room: one C_GetAttributeValue where a length query and a read would take two
// (SoftHSM2 builds the object's attribute table and decrypts a private key's value for
// each). A longer value is read by its length.
constexpr std::size_t kModulusRoom = 16384 / 8 + 16;

}  // namespace

std::vector<CK_BYTE> modulusValue(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  if (module.C_GetAttributeValue == nullptr) return {};
  std::vector<CK_BYTE> modulus(kModulusRoom);
  CK_ATTRIBUTE attribute = {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())};
  const CK_RV rv = module.C_GetAttributeValue(session, key, &attribute, 1);
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && attribute.ulValueLen > modulus.size())) {
    // Longer than the room (or a length that is no length): as a value of any length.
    if (readAttributeBytes(module, session, key, CKA_MODULUS, &modulus) != CKR_OK) return {};
  } else if (rv != CKR_OK) {
    return {};
  } else {
    modulus.resize(attribute.ulValueLen);
  }
  modulus.erase(modulus.begin(), std::find_if(modulus.begin(), modulus.end(), [](CK_BYTE b) { return b != 0; }));
  return modulus;
}

}  // namespace zorvel::core
