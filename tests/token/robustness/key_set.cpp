/*
 * Makes objects for the key catalogue's entries on a target's logged-in session, then reads back
 * the key material that cases copy into their templates. prepare walks every key index and calls
 * make, which builds templates and calls C_GenerateKey, C_GenerateKeyPair or C_CreateObject
 * through a short-lived Maker. The call for a pair's public index makes both halves. A failure
 * clears both handles and adds a line naming the key and return value to the text prepare returns.
 * Only after every key has been tried does a second pass read each made key's copied attributes
 * into values_, which value and leadingZeroModulusLength then serve.
 */
#include "key_set.h"

#include "attribute_values.h"
#include "c_structures.h"
#include "case_printer.h"
#include "key_catalogue.h"
#include "mechanism_catalogue.h"

#include <utility>

namespace zorvel::robustness {
namespace {

using Attributes = std::vector<AttributeSpec>;

// The attributes cases copy from the keys (key_catalogue.h's KeyValue).
constexpr CK_ATTRIBUTE_TYPE kCopiedAttributes[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
    CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_EC_POINT, CKA_VALUE};

// Adds CKA_TOKEN false, so every object made here is a session object, and sets each listed use to
// permitted. kAesRestricted passes false, which forbids all of them.
Attributes withUses(Attributes t, std::initializer_list<CK_ATTRIBUTE_TYPE> uses, bool permitted = true) {
  t.push_back(boolAttribute(CKA_TOKEN, false));
  for (CK_ATTRIBUTE_TYPE use : uses) t.push_back(boolAttribute(use, permitted));
  return t;
}

Attributes publicHalf(Attributes t) { return withUses(std::move(t), {CKA_ENCRYPT, CKA_VERIFY, CKA_WRAP}); }

// Private halves are non-sensitive and extractable, so readValues can read their private exponent,
// primes and CKA_VALUE back; the key material for these halves comes from the generation mechanism
// or from rsaPair.
Attributes privateHalf(Attributes t = {}) {
  t.push_back(boolAttribute(CKA_SENSITIVE, false));
  t.push_back(boolAttribute(CKA_EXTRACTABLE, true));
  return withUses(std::move(t), {CKA_DECRYPT, CKA_SIGN, CKA_UNWRAP, CKA_DERIVE});
}

// Secret keys get every use and, like private halves, stay readable so that their CKA_VALUE can be
// copied.
Attributes secretKey(Attributes t) {
  t.push_back(boolAttribute(CKA_SENSITIVE, false));
  t.push_back(boolAttribute(CKA_EXTRACTABLE, true));
  return withUses(std::move(t),
                  {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE});
}

class Maker {
 public:
  // The templates made here hold only literal values, and the arena's resolver gives empty bytes
  // for any key value.
  explicit Maker(const Target &target) : target_(target), arena_([](const KeyValue &) { return Bytes(); }) {}

  // The mechanism has no parameter. The C attribute array comes from the Maker's arena and is
  // passed straight to the call.
  CK_RV generate(CK_MECHANISM_TYPE mechanism, const Attributes &t, CK_OBJECT_HANDLE *key) {
    CK_MECHANISM m = {mechanism, nullptr, 0};
    CK_ULONG count = 0;
    CK_ATTRIBUTE_PTR attributes = arena_.attributes(templateOf(t), &count);
    return target_.f->C_GenerateKey(target_.session, &m, attributes, count, key);
  }
  CK_RV generatePair(CK_MECHANISM_TYPE mechanism, const Attributes &publicTemplate,
                     const Attributes &privateTemplate, CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey) {
    CK_MECHANISM m = {mechanism, nullptr, 0};
    CK_ULONG publicCount = 0, privateCount = 0;
    CK_ATTRIBUTE_PTR publicAttributes = arena_.attributes(templateOf(publicTemplate), &publicCount);
    CK_ATTRIBUTE_PTR privateAttributes = arena_.attributes(templateOf(privateTemplate), &privateCount);
    return target_.f->C_GenerateKeyPair(target_.session, &m, publicAttributes, publicCount, privateAttributes,
                                        privateCount, publicKey, privateKey);
  }
  CK_RV create(const Attributes &t, CK_OBJECT_HANDLE *object) {
    CK_ULONG count = 0;
    CK_ATTRIBUTE_PTR attributes = arena_.attributes(templateOf(t), &count);
    return target_.f->C_CreateObject(target_.session, attributes, count, object);
  }
  // Reads one attribute in two calls. The first passes a null pValue to learn the length, and the
  // second reads into a buffer of that size, which is then trimmed to the length it reports. A
  // failing call, or CK_UNAVAILABLE_INFORMATION for a sensitive or absent attribute, gives empty
  // bytes, which readValues treats as no value.
  Bytes read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    if (target_.f->C_GetAttributeValue(target_.session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      return {};
    }
    Bytes value(attribute.ulValueLen);
    attribute.pValue = value.data();
    if (target_.f->C_GetAttributeValue(target_.session, object, &attribute, 1) != CKR_OK) return {};
    value.resize(attribute.ulValueLen);
    return value;
  }

  // The fixed RSA key's pair, made with C_CreateObject; with a zero byte before the modulus
  // if asked.
  CK_RV rsaPair(bool leadingZero, CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey) {
    const RsaKeyValues &key = rsaKeyValues();
    Bytes modulus = key.modulus;
    // E.g. a 256-byte modulus becomes 257 bytes starting with 0x00; whatever the target keeps is
    // read back later and measured by leadingZeroModulusLength.
    if (leadingZero) modulus.insert(modulus.begin(), 0);
    const Attributes rsa = {ulongAttribute(CKA_KEY_TYPE, CKK_RSA), bytesAttribute(CKA_MODULUS, modulus),
                            bytesAttribute(CKA_PUBLIC_EXPONENT, key.publicExponent)};
    Attributes publicTemplate = publicHalf(rsa);
    publicTemplate.push_back(ulongAttribute(CKA_CLASS, CKO_PUBLIC_KEY));
    Attributes privateTemplate = privateHalf(rsa);
    privateTemplate.push_back(ulongAttribute(CKA_CLASS, CKO_PRIVATE_KEY));
    // Only the private template carries these parts; each member pointer picks one part of the
    // fixed key.
    static constexpr std::pair<CK_ATTRIBUTE_TYPE, Bytes RsaKeyValues::*> kPrivateParts[] = {
        {CKA_PRIVATE_EXPONENT, &RsaKeyValues::privateExponent}, {CKA_PRIME_1, &RsaKeyValues::prime1},
        {CKA_PRIME_2, &RsaKeyValues::prime2}, {CKA_EXPONENT_1, &RsaKeyValues::exponent1},
        {CKA_EXPONENT_2, &RsaKeyValues::exponent2}, {CKA_COEFFICIENT, &RsaKeyValues::coefficient}};
    for (const auto &[type, part] : kPrivateParts) privateTemplate.push_back(bytesAttribute(type, key.*part));
    const CK_RV rv = create(publicTemplate, publicKey);
    // The private half is created only after the public one succeeds; either failure's code goes
    // back to prepare, which then clears both handles.
    return rv != CKR_OK ? rv : create(privateTemplate, privateKey);
  }

 private:
  static Template templateOf(const Attributes &attributes) {
    Template t;
    t.attributes = attributes;
    return t;
  }

  const Target &target_;
  CallArena arena_;
};

// Generation mechanism for each secret key type; any other type, generic secrets among them, uses
// CKM_GENERIC_SECRET_KEY_GEN.
CK_MECHANISM_TYPE generationOf(CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_AES: return CKM_AES_KEY_GEN;
    case CKK_DES: return CKM_DES_KEY_GEN;
    case CKK_DES2: return CKM_DES2_KEY_GEN;
    case CKK_DES3: return CKM_DES3_KEY_GEN;
    case CKK_CAMELLIA: return CKM_CAMELLIA_KEY_GEN;
    default: return CKM_GENERIC_SECRET_KEY_GEN;
  }
}

}  // namespace

CK_RV KeySet::make(const Target &target, KeyIndex key) {
  Maker maker(target);
  const KeyEntry &entry = keyEntry(key);
  // Slots in handles_ that the target's call fills; for a pair, partner is the other half's slot.
  CK_OBJECT_HANDLE *made = &handles_[key];
  CK_OBJECT_HANDLE *partner = &handles_[entry.partner];
  switch (key) {
    case kRsaPublic: return maker.rsaPair(false, made, partner);
    case kRsaLeadingZeroPublic: return maker.rsaPair(true, made, partner);
    case kDsaPublic:
      return maker.generatePair(CKM_DSA_KEY_PAIR_GEN,
                                publicHalf({bytesAttribute(CKA_PRIME, dsaPrime()),
                                            bytesAttribute(CKA_SUBPRIME, dsaSubprime()),
                                            bytesAttribute(CKA_BASE, dsaBase())}),
                                privateHalf(), made, partner);
    case kDhPublic:
      return maker.generatePair(CKM_DH_PKCS_KEY_PAIR_GEN,
                                publicHalf({bytesAttribute(CKA_PRIME, dhPrime()), bytesAttribute(CKA_BASE, dhBase())}),
                                privateHalf(), made, partner);
    case kP256Public:
    case kP384Public:
    case kP521Public:
    case kFrp256Public:
    case kEd25519Public: {
      // Edwards keys use the local Edwards generation constant and the other curves use
      // CKM_EC_KEY_PAIR_GEN, each with the curve parameters from its catalogue entry.
      const CK_MECHANISM_TYPE generation = key == kEd25519Public ? kMechanismEdwardsKeyPairGen : CKM_EC_KEY_PAIR_GEN;
      // A target that does not list the mechanism gets CKR_MECHANISM_INVALID without any call, so
      // prepare reports that key as missing instead of sending a mechanism the target lacks.
      if (!target.lists(generation)) return CKR_MECHANISM_INVALID;
      return maker.generatePair(generation, publicHalf({bytesAttribute(CKA_EC_PARAMS, *entry.ecParams)}),
                                privateHalf(), made, partner);
    }
    case kAesRestricted:
      return maker.generate(CKM_AES_KEY_GEN,
                            withUses({ulongAttribute(CKA_VALUE_LEN, 16), boolAttribute(CKA_SENSITIVE, true),
                                      boolAttribute(CKA_EXTRACTABLE, false)},
                                     {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE},
                                     false),
                            made);
    case kDataObject:
      return maker.create({ulongAttribute(CKA_CLASS, CKO_DATA), boolAttribute(CKA_TOKEN, false),
                           bytesAttribute(CKA_LABEL, {'d', 'a', 't', 'a'}), bytesAttribute(CKA_VALUE, {1, 2, 3})},
                          made);
    default:
      // Non-secret entries handled by no case above, such as private halves, report success here
      // and rely on their partner's case.
      if (entry.objectClass != CKO_SECRET_KEY) return CKR_OK;  // made with its partner
      {
        const CK_MECHANISM_TYPE generation = generationOf(entry.keyType);
        if (!target.lists(generation)) return CKR_MECHANISM_INVALID;
        Attributes t;
        // DES key generation has a fixed length, so only the other types state CKA_VALUE_LEN,
        // taken from the entry's size.
        if (entry.keyType != CKK_DES && entry.keyType != CKK_DES2 && entry.keyType != CKK_DES3) {
          t.push_back(ulongAttribute(CKA_VALUE_LEN, entry.bytes));
        }
        return maker.generate(generation, secretKey(t), made);
      }
  }
}

void KeySet::readValues(const Target &target, KeyIndex key) {
  Maker maker(target);
  for (CK_ATTRIBUTE_TYPE type : kCopiedAttributes) {
    Bytes value = maker.read(handles_[key], type);
    if (!value.empty()) values_[{key, type}] = std::move(value);
  }
}

std::string KeySet::prepare(const Target &target) {
  std::string missing;
  for (KeyIndex key = 0; key < kKeyCount; ++key) {
    // A key whose handle is already set is skipped and not made a second time.
    if (handles_[key] != CK_INVALID_HANDLE) continue;
    const CK_RV rv = make(target, key);
    if (rv != CKR_OK) {
      // The key and its partner are both cleared, so a pair whose public half was created but
      // whose private half failed leaves neither half in handles_.
      handles_[key] = handles_[keyEntry(key).partner] = CK_INVALID_HANDLE;
      missing += std::string("  ") + keyEntry(key).name + ": " + returnValueName(rv) + "\n";
    }
  }
  // A separate pass, so that a half made together with its partner is read whichever of the two
  // comes first in index order.
  for (KeyIndex key = 0; key < kKeyCount; ++key) {
    if (handles_[key] != CK_INVALID_HANDLE) readValues(target, key);
  }
  return missing;
}

// Empty bytes when the key was not made or the attribute could not be read.
Bytes KeySet::value(const KeyValue &from) const {
  const auto found = values_.find({from.key, from.attribute});
  return found == values_.end() ? Bytes() : found->second;
}

// Length of the leading-zero modulus as the target stored it, or 0 when that key is missing; the
// lookup ignores the KeyValue's third field.
std::size_t KeySet::leadingZeroModulusLength() const {
  return value({kRsaLeadingZeroPublic, CKA_MODULUS, 0}).size();
}

}  // namespace zorvel::robustness
