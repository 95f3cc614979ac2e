#include "conventions/parameter_records.h"

#include "conventions/mechanism_translation.h"

#include <cstring>
#include <iterator>

namespace zorvel::core {
namespace {

#define ZORVEL_BYTES_FIELD(Record, pointer, length) \
  BytesField { offsetof(Record, pointer), offsetof(Record, length) }

// CK_GCM_PARAMS, which also the GMAC emulation reads, and the module's six-field record.
constexpr ParameterRecord kGcm = {sizeof(CK_GCM_PARAMS),
                                  {ZORVEL_BYTES_FIELD(CK_GCM_PARAMS, pIv, ulIvLen),
                                   ZORVEL_BYTES_FIELD(CK_GCM_PARAMS, pAAD, ulAADLen)},
                                  2};
constexpr ParameterRecord kBackendGcm = {sizeof(BackendGcmParams),
                                         {ZORVEL_BYTES_FIELD(BackendGcmParams, pIv, ulIvLen),
                                          ZORVEL_BYTES_FIELD(BackendGcmParams, pAAD, ulAADLen)},
                                         2};
// The label (source data), which the OAEP emulation copies.
constexpr ParameterRecord kOaep = {sizeof(CK_RSA_PKCS_OAEP_PARAMS),
                                   {ZORVEL_BYTES_FIELD(CK_RSA_PKCS_OAEP_PARAMS, pSourceData, ulSourceDataLen)},
                                   1};
// The peer's public data, which the module copies; the shared data, which the KDF
// emulation hashes.
constexpr ParameterRecord kEcdh = {sizeof(CK_ECDH1_DERIVE_PARAMS),
                                   {ZORVEL_BYTES_FIELD(CK_ECDH1_DERIVE_PARAMS, pSharedData, ulSharedDataLen),
                                    ZORVEL_BYTES_FIELD(CK_ECDH1_DERIVE_PARAMS, pPublicData, ulPublicDataLen)},
                                   2};
// The data the module encrypts under the base key into the derived one.
constexpr ParameterRecord kStringData = {sizeof(CK_KEY_DERIVATION_STRING_DATA),
                                         {ZORVEL_BYTES_FIELD(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)},
                                         1};
constexpr ParameterRecord kDesCbcData = {sizeof(CK_DES_CBC_ENCRYPT_DATA_PARAMS),
                                         {ZORVEL_BYTES_FIELD(CK_DES_CBC_ENCRYPT_DATA_PARAMS, pData, length)},
                                         1};
constexpr ParameterRecord kAesCbcData = {sizeof(CK_AES_CBC_ENCRYPT_DATA_PARAMS),
                                         {ZORVEL_BYTES_FIELD(CK_AES_CBC_ENCRYPT_DATA_PARAMS, pData, length)},
                                         1};

#undef ZORVEL_BYTES_FIELD

constexpr ParameterRecord kBothGcm[] = {kGcm, kBackendGcm};

constexpr ParameterRecordRow ownBytes(CK_MECHANISM_TYPE mechanism) { return {mechanism, true, nullptr, 0}; }
template <std::size_t N>
constexpr ParameterRecordRow records(CK_MECHANISM_TYPE mechanism, const ParameterRecord (&list)[N]) {
  return {mechanism, false, list, N};
}
constexpr ParameterRecordRow record(CK_MECHANISM_TYPE mechanism, const ParameterRecord &one) {
  return {mechanism, false, &one, 1};
}

constexpr ParameterRecordRow kRows[] = {
    // The IV, which the module copies at every Init.
    ownBytes(CKM_DES_CBC),
    ownBytes(CKM_DES_CBC_PAD),
    ownBytes(CKM_DES3_CBC),
    ownBytes(CKM_DES3_CBC_PAD),
    ownBytes(CKM_AES_CBC),
    ownBytes(CKM_AES_CBC_PAD),
    ownBytes(CKM_CAMELLIA_CBC),  // emulated
    // The peer's public value, which the module copies.
    ownBytes(CKM_DH_PKCS_DERIVE),
    records(CKM_AES_GCM, kBothGcm),
    record(CKM_AES_GMAC, kGcm),  // emulated
    record(CKM_RSA_PKCS_OAEP, kOaep),
    record(CKM_ECDH1_DERIVE, kEcdh),
    record(CKM_DES_ECB_ENCRYPT_DATA, kStringData),
    record(CKM_DES3_ECB_ENCRYPT_DATA, kStringData),
    record(CKM_AES_ECB_ENCRYPT_DATA, kStringData),
    record(CKM_DES_CBC_ENCRYPT_DATA, kDesCbcData),
    record(CKM_DES3_CBC_ENCRYPT_DATA, kDesCbcData),
    record(CKM_AES_CBC_ENCRYPT_DATA, kAesCbcData),
};

// Every field lies within its record, and a mechanism's records differ in size, so that
// the size names the record.
constexpr bool wellFormed() {
  for (const ParameterRecordRow &row : kRows) {
    for (std::size_t i = 0; i < row.recordCount; ++i) {
      const ParameterRecord &r = row.records[i];
      for (std::size_t j = 0; j < r.fieldCount; ++j) {
        if (r.fields[j].pointer + sizeof(CK_VOID_PTR) > r.size || r.fields[j].length + sizeof(CK_ULONG) > r.size) {
          return false;
        }
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (row.records[j].size == r.size) return false;
      }
    }
  }
  return true;
}
static_assert(wellFormed(), "a parameter record's field lies outside it, or two records share a size");

constexpr ParameterRecordTable kTable = {kRows, std::size(kRows)};

bool refused(const void *pointer, CK_ULONG length) {
  return length > kLongestParameterBytes || (pointer == nullptr && length != 0);
}

// A field of the caller's record, copied byte by byte: the record need not be aligned.
template <typename Value>
Value fieldAt(const void *record, std::size_t offset) {
  Value value;
  std::memcpy(&value, static_cast<const unsigned char *>(record) + offset, sizeof value);
  return value;
}

}  // namespace

const ParameterRecordTable &parameterRecordTable() { return kTable; }

CK_RV checkParameterBytes(const CK_MECHANISM &mechanism) {
  for (const ParameterRecordRow &row : kRows) {
    if (row.mechanism != mechanism.mechanism) continue;
    if (row.ownBytes && refused(mechanism.pParameter, mechanism.ulParameterLen)) return CKR_MECHANISM_PARAM_INVALID;
    if (mechanism.pParameter == nullptr) return CKR_OK;
    for (std::size_t i = 0; i < row.recordCount; ++i) {
      const ParameterRecord &r = row.records[i];
      if (mechanism.ulParameterLen != r.size) continue;
      for (std::size_t j = 0; j < r.fieldCount; ++j) {
        const BytesField &field = r.fields[j];
        if (refused(fieldAt<CK_VOID_PTR>(mechanism.pParameter, field.pointer),
                    fieldAt<CK_ULONG>(mechanism.pParameter, field.length))) {
          return CKR_MECHANISM_PARAM_INVALID;
        }
      }
    }
    return CKR_OK;
  }
  return CKR_OK;
}

}  // namespace zorvel::core
