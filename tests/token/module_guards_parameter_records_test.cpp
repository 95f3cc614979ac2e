// The bytes mechanism parameters point to: for every mechanism whose parameter the module
// or an emulation reads through a pointer and a length, a length beyond what the module
// can copy or a null pointer with a length is refused (SoftHSM2 exits with status 5 on
// such a length: measured for the CBC IVs at C_EncryptInit and C_DecryptInit, the
// *_ENCRYPT_DATA derivations, DH's public value and ECDH's public data), and the
// parameter with its bytes is taken as before.
#include "conventions/parameter_records.h"
#include "module_guards.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace zorvel::test {
namespace {

enum class Key { Aes, Des, Des3, Camellia, RsaPublic, Dh, Ec };
enum class Call { EncryptInit, DecryptInit, SignInit, DeriveKey };
// The bytes a field points to in the legitimate parameter.
enum class Legitimate { None, Iv8, Iv12, Iv16, Aad, Data16, Label, SharedData, DhPublicValue, EcPoint };

// A pointer and the length of its bytes, as offsets in the record; both 0 where the
// mechanism's parameter itself is the bytes.
struct Field {
  const char *name;
  std::size_t pointer;
  std::size_t length;
  Legitimate bytes;
};

struct RecordRow {
  const char *name;
  CK_MECHANISM_TYPE mechanism;
  Call call;
  Key key;
  Bytes record;  // the record with its other fields set; empty where the parameter is the bytes
  std::vector<Field> fields;
  // The module's answer to the legitimate parameter. Single DES gets
  // CKR_MECHANISM_INVALID (its OpenSSL has DES only in the legacy provider), after the
  // module has copied the bytes.
  CK_RV legitimateAnswer = CKR_OK;
};

template <typename Record>
Bytes recordBytes(const Record &record) {
  Bytes bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

#define RECORD_FIELD(Record, pointerField, lengthField, legitimate) \
  Field { #pointerField, offsetof(Record, pointerField), offsetof(Record, lengthField), legitimate }

Field parameterBytes(Legitimate legitimate) { return {"pParameter", 0, 0, legitimate}; }

const std::vector<RecordRow> &recordRows() {
  static const std::vector<RecordRow> rows = [] {
    const CK_GCM_PARAMS gcm = {nullptr, 0, nullptr, 0, 128};
    const GcmParamsWithIvBits gcmWithIvBits = {nullptr, 0, 96, nullptr, 0, 128};
    const CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    const CK_ECDH1_DERIVE_PARAMS ecdh = {CKD_SHA256_KDF, 0, nullptr, 0, nullptr};
    const CK_KEY_DERIVATION_STRING_DATA stringData = {nullptr, 0};
    const CK_DES_CBC_ENCRYPT_DATA_PARAMS desCbcData = {{1, 2, 3, 4, 5, 6, 7, 8}, nullptr, 0};
    const CK_AES_CBC_ENCRYPT_DATA_PARAMS aesCbcData = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, nullptr, 0};
    const std::vector<Field> gcmFields = {RECORD_FIELD(CK_GCM_PARAMS, pIv, ulIvLen, Legitimate::Iv12),
                                          RECORD_FIELD(CK_GCM_PARAMS, pAAD, ulAADLen, Legitimate::Aad)};
    const Field stringDataField = RECORD_FIELD(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen, Legitimate::Data16);
    const Field desCbcDataField = RECORD_FIELD(CK_DES_CBC_ENCRYPT_DATA_PARAMS, pData, length, Legitimate::Data16);
    return std::vector<RecordRow>{
        {"CKM_DES_CBC IV", CKM_DES_CBC, Call::DecryptInit, Key::Des, {}, {parameterBytes(Legitimate::Iv8)},
         CKR_MECHANISM_INVALID},
        {"CKM_DES_CBC_PAD IV", CKM_DES_CBC_PAD, Call::DecryptInit, Key::Des, {}, {parameterBytes(Legitimate::Iv8)},
         CKR_MECHANISM_INVALID},
        {"CKM_DES3_CBC IV", CKM_DES3_CBC, Call::DecryptInit, Key::Des3, {}, {parameterBytes(Legitimate::Iv8)}},
        {"CKM_DES3_CBC_PAD IV", CKM_DES3_CBC_PAD, Call::DecryptInit, Key::Des3, {}, {parameterBytes(Legitimate::Iv8)}},
        {"CKM_AES_CBC IV", CKM_AES_CBC, Call::DecryptInit, Key::Aes, {}, {parameterBytes(Legitimate::Iv16)}},
        {"CKM_AES_CBC_PAD IV", CKM_AES_CBC_PAD, Call::DecryptInit, Key::Aes, {}, {parameterBytes(Legitimate::Iv16)}},
        {"CKM_CAMELLIA_CBC IV (emulated)", CKM_CAMELLIA_CBC, Call::DecryptInit, Key::Camellia, {},
         {parameterBytes(Legitimate::Iv16)}},
        {"CKM_DH_PKCS_DERIVE public value", CKM_DH_PKCS_DERIVE, Call::DeriveKey, Key::Dh, {},
         {parameterBytes(Legitimate::DhPublicValue)}},
        {"CKM_AES_GCM, CK_GCM_PARAMS", CKM_AES_GCM, Call::EncryptInit, Key::Aes, recordBytes(gcm), gcmFields},
        {"CKM_AES_GCM, the module's record", CKM_AES_GCM, Call::EncryptInit, Key::Aes, recordBytes(gcmWithIvBits),
         {RECORD_FIELD(GcmParamsWithIvBits, pIv, ulIvLen, Legitimate::Iv12),
          RECORD_FIELD(GcmParamsWithIvBits, pAAD, ulAADLen, Legitimate::Aad)}},
        {"CKM_AES_GMAC (emulated)", CKM_AES_GMAC, Call::SignInit, Key::Aes, recordBytes(gcm),
         {gcmFields[0], RECORD_FIELD(CK_GCM_PARAMS, pAAD, ulAADLen, Legitimate::None)}},
        {"CKM_RSA_PKCS_OAEP label (emulated)", CKM_RSA_PKCS_OAEP, Call::EncryptInit, Key::RsaPublic,
         recordBytes(oaep), {RECORD_FIELD(CK_RSA_PKCS_OAEP_PARAMS, pSourceData, ulSourceDataLen, Legitimate::Label)}},
        {"CKM_ECDH1_DERIVE with a KDF (emulated)", CKM_ECDH1_DERIVE, Call::DeriveKey, Key::Ec, recordBytes(ecdh),
         {RECORD_FIELD(CK_ECDH1_DERIVE_PARAMS, pSharedData, ulSharedDataLen, Legitimate::SharedData),
          RECORD_FIELD(CK_ECDH1_DERIVE_PARAMS, pPublicData, ulPublicDataLen, Legitimate::EcPoint)}},
        {"CKM_DES_ECB_ENCRYPT_DATA", CKM_DES_ECB_ENCRYPT_DATA, Call::DeriveKey, Key::Des, recordBytes(stringData),
         {stringDataField}, CKR_MECHANISM_INVALID},
        {"CKM_DES3_ECB_ENCRYPT_DATA", CKM_DES3_ECB_ENCRYPT_DATA, Call::DeriveKey, Key::Des3, recordBytes(stringData),
         {stringDataField}},
        {"CKM_AES_ECB_ENCRYPT_DATA", CKM_AES_ECB_ENCRYPT_DATA, Call::DeriveKey, Key::Aes, recordBytes(stringData),
         {stringDataField}},
        {"CKM_DES_CBC_ENCRYPT_DATA", CKM_DES_CBC_ENCRYPT_DATA, Call::DeriveKey, Key::Des, recordBytes(desCbcData),
         {desCbcDataField}, CKR_MECHANISM_INVALID},
        {"CKM_DES3_CBC_ENCRYPT_DATA", CKM_DES3_CBC_ENCRYPT_DATA, Call::DeriveKey, Key::Des3, recordBytes(desCbcData),
         {desCbcDataField}},
        {"CKM_AES_CBC_ENCRYPT_DATA", CKM_AES_CBC_ENCRYPT_DATA, Call::DeriveKey, Key::Aes, recordBytes(aesCbcData),
         {RECORD_FIELD(CK_AES_CBC_ENCRYPT_DATA_PARAMS, pData, length, Legitimate::Data16)}},
    };
  }();
  return rows;
}

#undef RECORD_FIELD

// (mechanism, record size or 0 for the parameter's own bytes, pointer offset, length offset)
using Layout = std::tuple<CK_MECHANISM_TYPE, CK_ULONG, std::size_t, std::size_t>;

// The rows above are the core's table: no mechanism or record is missing from either.
TEST(ParameterRecordTable, NamesTheRecordsTheGuardTestRuns) {
  std::set<Layout> tested, guarded;
  for (const RecordRow &row : recordRows()) {
    for (const Field &field : row.fields) tested.insert({row.mechanism, row.record.size(), field.pointer, field.length});
  }
  const core::ParameterRecordTable &table = core::parameterRecordTable();
  for (std::size_t i = 0; i < table.count; ++i) {
    const core::ParameterRecordRow &row = table.rows[i];
    if (row.ownBytes) guarded.insert({row.mechanism, 0, 0, 0});
    for (std::size_t r = 0; r < row.recordCount; ++r) {
      for (std::size_t j = 0; j < row.records[r].fieldCount; ++j) {
        const core::BytesField &field = row.records[r].fields[j];
        guarded.insert({row.mechanism, row.records[r].size, field.pointer, field.length});
      }
    }
  }
  EXPECT_EQ(tested, guarded);
}

// A key for every row, made for the uses the rows put it to, and the peers' public values.
class ParameterRecordGuards : public ModuleGuards {
 protected:
  void SetUp() override {
    ModuleGuards::SetUp();
    if (HasFatalFailure()) return;
    const std::vector<CK_ATTRIBUTE_TYPE> uses = {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_DERIVE};
    keys_[Key::Aes] = aesKeyFor(uses);
    keys_[Key::Des] = secretKeyFor(CKM_DES_KEY_GEN, 0, uses);
    keys_[Key::Des3] = secretKeyFor(CKM_DES3_KEY_GEN, 0, uses);
    keys_[Key::Camellia] = secretKeyFor(CKM_CAMELLIA_KEY_GEN, 16, {CKA_DECRYPT});
    keys_[Key::RsaPublic] = publicKey;
    CK_BYTE base = 2;
    CK_ATTRIBUTE dhDomain[] = {
        {CKA_PRIME, const_cast<CK_BYTE *>(kOakleyGroup1Prime.data()), kOakleyGroup1Prime.size()},
        {CKA_BASE, &base, 1}};
    keys_[Key::Dh] = derivingKeyPair(CKM_DH_PKCS_KEY_PAIR_GEN, dhDomain, 2, CKA_VALUE, &dhPublicValue_);
    CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE ecDomain[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    keys_[Key::Ec] = derivingKeyPair(CKM_EC_KEY_PAIR_GEN, ecDomain, 1, CKA_EC_POINT, &ecPoint_);
  }

  // The private key of a pair made for derivation; the public value of a second pair, the
  // peer's, into peerValue.
  CK_OBJECT_HANDLE derivingKeyPair(CK_MECHANISM_TYPE generation, CK_ATTRIBUTE *domain, CK_ULONG domainCount,
                                   CK_ATTRIBUTE_TYPE publicValue, Bytes *peerValue) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE privateTemplate[] = {{CKA_DERIVE, &yes, 1}};
    CK_MECHANISM mechanism = {generation, nullptr, 0};
    CK_OBJECT_HANDLE pair[2][2] = {};
    for (auto &keys : pair) {
      EXPECT_CKR(CKR_OK, f->C_GenerateKeyPair(session, &mechanism, domain, domainCount, privateTemplate, 1, &keys[0],
                                              &keys[1]));
    }
    CK_ATTRIBUTE value = {publicValue, nullptr, 0};
    EXPECT_CKR(CKR_OK, f->C_GetAttributeValue(session, pair[1][0], &value, 1));
    peerValue->resize(value.ulValueLen);
    value.pValue = peerValue->data();
    EXPECT_CKR(CKR_OK, f->C_GetAttributeValue(session, pair[1][0], &value, 1));
    return pair[0][1];
  }

  const Bytes &legitimateBytes(Legitimate bytes) const {
    static const Bytes none, iv8(8, 0x11), iv12(12, 0x12), iv16(16, 0x16), aad(20, 0xAA), data16(16, 0xD0),
        label(16, 0x1A), sharedData(16, 0x5D);
    switch (bytes) {
      case Legitimate::None: return none;
      case Legitimate::Iv8: return iv8;
      case Legitimate::Iv12: return iv12;
      case Legitimate::Iv16: return iv16;
      case Legitimate::Aad: return aad;
      case Legitimate::Data16: return data16;
      case Legitimate::Label: return label;
      case Legitimate::SharedData: return sharedData;
      case Legitimate::DhPublicValue: return dhPublicValue_;
      case Legitimate::EcPoint: return ecPoint_;
    }
    return none;
  }

  // The row's call with every field pointing to its legitimate bytes, but `odd` (when not
  // null) to pointer and length; a record with an odd field lies at an odd address, as a
  // caller's record may.
  CK_RV callWith(const RecordRow &row, const Field *odd, CK_BYTE_PTR pointer, CK_ULONG length) {
    Bytes record = row.record;
    CK_MECHANISM mechanism = {row.mechanism, nullptr, 0};
    for (const Field &field : row.fields) {
      const Bytes &legitimate = legitimateBytes(field.bytes);
      CK_BYTE_PTR fieldPointer = &field == odd ? pointer : const_cast<CK_BYTE_PTR>(legitimate.data());
      CK_ULONG fieldLength = &field == odd ? length : legitimate.size();
      if (record.empty()) {
        mechanism.pParameter = fieldPointer;
        mechanism.ulParameterLen = fieldLength;
      } else {
        std::memcpy(record.data() + field.pointer, &fieldPointer, sizeof fieldPointer);
        std::memcpy(record.data() + field.length, &fieldLength, sizeof fieldLength);
      }
    }
    Bytes unaligned;
    if (!record.empty()) {
      if (odd != nullptr) {
        unaligned.assign(1, 0);
        unaligned.insert(unaligned.end(), record.begin(), record.end());
      }
      mechanism.pParameter = odd != nullptr ? unaligned.data() + 1 : record.data();
      mechanism.ulParameterLen = record.size();
    }
    const CK_OBJECT_HANDLE key = keys_.at(row.key);
    switch (row.call) {
      case Call::EncryptInit: return f->C_EncryptInit(session, &mechanism, key);
      case Call::DecryptInit: return f->C_DecryptInit(session, &mechanism, key);
      case Call::SignInit: return f->C_SignInit(session, &mechanism, key);
      case Call::DeriveKey: {
        SecretKeyTemplate secretTemplate(CKK_GENERIC_SECRET, 16);
        CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
        return f->C_DeriveKey(session, &mechanism, key, secretTemplate.data(), secretTemplate.size(), &derived);
      }
    }
    return CKR_GENERAL_ERROR;
  }

  std::map<Key, CK_OBJECT_HANDLE> keys_;
  Bytes dhPublicValue_, ecPoint_;
};

// Every row's every field, beyond the bound by one byte, at a length as random bytes give
// it (near 2^63), and null with a length, in the call that reads it.
TEST_F(ParameterRecordGuards, BytesBeyondTheBoundOrMissingAreRefusedInEveryRecord) {
  Bytes buffer(16, 0x42);
  const struct {
    const char *name;
    CK_BYTE_PTR pointer;
    CK_ULONG length;
  } odds[] = {
      {"2^31 bytes", buffer.data(), CK_ULONG{INT_MAX} + 1},
      {"0x8A3F5C21D0E9B7F8 bytes", buffer.data(), 0x8A3F5C21D0E9B7F8},
      {"null, 16 bytes", nullptr, 16},
  };
  for (const RecordRow &row : recordRows()) {
    SCOPED_TRACE(row.name);
    for (const Field &field : row.fields) {
      SCOPED_TRACE(field.name);
      for (const auto &odd : odds) {
        SCOPED_TRACE(odd.name);
        EXPECT_TRUE(answersInChild(CKR_MECHANISM_PARAM_INVALID,
                                   [&] { return callWith(row, &field, odd.pointer, odd.length); }));
      }
    }
  }
}

// Every row with its bytes is answered as before: the Init starts, the key is derived
// (ECDH with shared data through the KDF emulation, OAEP with a label through the OAEP
// emulation).
TEST_F(ParameterRecordGuards, EveryRecordWithItsBytesIsAnsweredAsBefore) {
  for (const RecordRow &row : recordRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(answersInChild(row.legitimateAnswer, [&] { return callWith(row, nullptr, nullptr, 0); }));
  }
}

}  // namespace
}  // namespace zorvel::test
