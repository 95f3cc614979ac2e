#include "building_blocks/rsa_modulus.h"

#include "building_blocks/secret_key_value.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace zorvel::core {
namespace {

// Room for the modulus of the largest RSA key OpenSSL takes (16384 bits) and a few leading
// zero bytes. The modulus is read at every Init of raw RSA, so it is read straight into
// this room: one C_GetAttributeValue where a length query and a read would take two
// (SoftHSM2 builds the object's attribute table and decrypts a private key's value for
// each). A longer value is read by its length.
constexpr std::size_t kModulusRoom = 16384 / 8 + 16;

}  // namespace

std::vector<CK_BYTE> modulusRoom() { return std::vector<CK_BYTE>(kModulusRoom); }

std::vector<CK_BYTE> modulusValueFrom(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE key, std::vector<CK_BYTE> room, const CK_ATTRIBUTE &read,
                                      CK_RV rv) {
  if (!readWhatItCould(rv)) return {};
  std::vector<CK_BYTE> modulus = std::move(room);
  const bool fits = read.ulValueLen <= modulus.size();
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !fits)) {
    // Longer than the room (or a length that is no length): as a value of any length.
    if (readAttributeBytes(module, session, key, CKA_MODULUS, &modulus) != CKR_OK) return {};
  } else if (!fits) {
    // Not read, beside attributes that were (CKR_ATTRIBUTE_TYPE_INVALID and the like).
    return {};
  } else {
    modulus.resize(read.ulValueLen);
  }
  modulus.erase(modulus.begin(), std::find_if(modulus.begin(), modulus.end(), [](CK_BYTE b) { return b != 0; }));
  return modulus;
}

std::vector<CK_BYTE> modulusValue(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  if (module.C_GetAttributeValue == nullptr) return {};
  std::vector<CK_BYTE> room = modulusRoom();
  CK_ATTRIBUTE attribute = {CKA_MODULUS, room.data(), static_cast<CK_ULONG>(room.size())};
  const CK_RV rv = module.C_GetAttributeValue(session, key, &attribute, 1);
  return modulusValueFrom(module, session, key, std::move(room), attribute, rv);
}

}  // namespace zorvel::core
