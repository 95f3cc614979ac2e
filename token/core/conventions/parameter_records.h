// The bytes a mechanism's parameter points to, in one table: for every mechanism whose
// parameter the module or an emulation reads through a pointer and a length, the
// mechanism's own pParameter/ulParameterLen where that is read as bytes (an IV, DH's
// public value), and each parameter record with its pointer and length fields.
//
// A length beyond kLongestParameterBytes, or a null pointer with a length, is refused
// with CKR_MECHANISM_PARAM_INVALID before the module or an emulation sees it: SoftHSM2
// copies such bytes whole first and exits with status 5 where it cannot allocate the
// copy. A record of another size than the table's is not read here (the module answers
// it).
#ifndef ZORVEL_TOKEN_CORE_CONVENTIONS_PARAMETER_RECORDS_H
#define ZORVEL_TOKEN_CORE_CONVENTIONS_PARAMETER_RECORDS_H

#include "pkcs11.h"

#include <climits>
#include <cstddef>

namespace zorvel::core {

// The longest bytes a parameter may point to. SoftHSM2 copies them into a ByteString
// first (std::vector::resize, then memcpy) and ends the process on the exception of an
// allocation it cannot make (FatalException: exit status 5); what it copies goes to its
// OpenSSL, whose lengths are ints (EVP_EncryptUpdate for AAD, EVP_CTRL_GCM_SET_IVLEN,
// BN_bin2bn for a public value), and the emulations pass it to OpenSSL as well.
constexpr CK_ULONG kLongestParameterBytes = INT_MAX;

// A pointer field and the field that holds its length in bytes, as offsets in a record.
struct BytesField {
  std::size_t pointer;
  std::size_t length;
};

// A parameter record of `size` bytes with up to two such pairs.
struct ParameterRecord {
  CK_ULONG size;
  BytesField fields[2];
  std::size_t fieldCount;
};

struct ParameterRecordRow {
  CK_MECHANISM_TYPE mechanism;
  bool ownBytes;  // pParameter/ulParameterLen is itself read as bytes
  const ParameterRecord *records;
  std::size_t recordCount;
};

struct ParameterRecordTable {
  const ParameterRecordRow *rows;
  std::size_t count;
};

const ParameterRecordTable &parameterRecordTable();

// CKR_OK, or CKR_MECHANISM_PARAM_INVALID where the mechanism's bytes, or a record's of the
// table's size, claim a length beyond kLongestParameterBytes or have a null pointer with a
// length. The caller's record is read within its stated length, byte by byte.
CK_RV checkParameterBytes(const CK_MECHANISM &mechanism);

}  // namespace zorvel::core

#endif
