#include "conventions/key_components.h"

#include "building_blocks/secret_bytes.h"
#include "building_blocks/secret_key_value.h"
#include "conventions/attribute_values.h"
#include "operations/forwarded_operation.h"
#include "support/pkcs11_3_0.h"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <vector>

namespace zorvel::core {
namespace {

// The big-integer components of each key type that the module loads into OpenSSL.
constexpr CK_ATTRIBUTE_TYPE kRsaComponents[] = {CKA_MODULUS,  CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                                CKA_PRIME_1,  CKA_PRIME_2,         CKA_EXPONENT_1,
                                                CKA_EXPONENT_2, CKA_COEFFICIENT};
constexpr CK_ATTRIBUTE_TYPE kDomainComponents[] = {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};

template <std::size_t N>
bool listed(const CK_ATTRIBUTE_TYPE (&types)[N], CK_ATTRIBUTE_TYPE type) {
  for (CK_ATTRIBUTE_TYPE listedType : types) {
    if (listedType == type) return true;
  }
  return false;
}

// Whether the value is a number other than zero (byte by byte: see curve_substitution.cpp
// on the namespace's string functions).
bool nonZeroNumber(const CK_ATTRIBUTE &attribute) {
  const CK_BYTE *bytes = static_cast<const CK_BYTE *>(attribute.pValue);
  for (CK_ULONG i = 0; bytes != nullptr && i < attribute.ulValueLen; ++i) {
    if (bytes[i] != 0) return true;
  }
  return false;
}

// A copy of the value with room behind it, for OpenSSL to decode: the namespace's string
// functions, which OpenSSL compares identifiers with, read whole words past the end of
// short buffers (see curve_substitution.cpp), which memcheck reports in the caller's.
std::vector<unsigned char> decodableCopy(const CK_ATTRIBUTE &attribute) {
  constexpr std::size_t kRoomForWideReads = 64;
  const CK_BYTE *value = static_cast<const CK_BYTE *>(attribute.pValue);
  std::vector<unsigned char> copy(value, value + attribute.ulValueLen);
  copy.resize(copy.size() + kRoomForWideReads);
  return copy;
}

bool decodable(const CK_ATTRIBUTE &attribute) {
  return attribute.pValue != nullptr && attribute.ulValueLen != 0 && attribute.ulValueLen <= 0x7FFFFFFF;
}

// Parameters the module decodes as a curve (d2i_ECPKParameters, as its loader does).
bool ecCurve(const CK_ATTRIBUTE &attribute) {
  if (!decodable(attribute)) return false;
  const std::vector<unsigned char> copy = decodableCopy(attribute);
  const unsigned char *der = copy.data();
  EC_GROUP *group = d2i_ECPKParameters(nullptr, &der, static_cast<long>(attribute.ulValueLen));
  ERR_clear_error();
  EC_GROUP_free(group);
  return group != nullptr;
}

// Parameters of an Edwards or Montgomery curve the module can read: one whole DER object
// identifier or PrintableString (it names the curve by either, and dies of SIGSEGV on a
// PrintableString that does not decode).
bool edwardsCurve(const CK_ATTRIBUTE &attribute) {
  if (!decodable(attribute)) return false;
  const std::vector<unsigned char> copy = decodableCopy(attribute);
  const long length = static_cast<long>(attribute.ulValueLen);
  const unsigned char *der = copy.data();
  ASN1_OBJECT *identifier = d2i_ASN1_OBJECT(nullptr, &der, length);
  bool whole = identifier != nullptr && der == copy.data() + length;
  ASN1_OBJECT_free(identifier);
  if (identifier == nullptr) {
    der = copy.data();
    ASN1_PRINTABLESTRING *name = d2i_ASN1_PRINTABLESTRING(nullptr, &der, length);
    whole = name != nullptr && der == copy.data() + length;
    ASN1_PRINTABLESTRING_free(name);
  }
  ERR_clear_error();
  return whole;
}

// CKR_ATTRIBUTE_VALUE_INVALID for a key's components the module cannot load, else CKR_OK.
CK_RV judgeComponents(AttributeList made, CK_KEY_TYPE keyType) {
  for (CK_ULONG i = 0; i < made.count; ++i) {
    const CK_ATTRIBUTE &attribute = made.attributes[i];
    const bool number = (keyType == CKK_RSA && listed(kRsaComponents, attribute.type)) ||
                        ((keyType == CKK_DSA || keyType == CKK_DH) && listed(kDomainComponents, attribute.type));
    if (number && !nonZeroNumber(attribute)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (attribute.type != CKA_EC_PARAMS) continue;
    if (keyType == CKK_EC && !ecCurve(attribute)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if ((keyType == kEdwardsKey || keyType == kMontgomeryKey) && !edwardsCurve(attribute)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

// The type of the keys a key-pair generation makes; CK_UNAVAILABLE_INFORMATION for another
// mechanism.
CK_KEY_TYPE generatedKeyType(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
    case CKM_RSA_X9_31_KEY_PAIR_GEN: return CKK_RSA;
    case CKM_DSA_KEY_PAIR_GEN: return CKK_DSA;
    case CKM_DH_PKCS_KEY_PAIR_GEN: return CKK_DH;
    case CKM_EC_KEY_PAIR_GEN: return CKK_EC;
    case kEdwardsKeyPairGeneration: return kEdwardsKey;
    case kMontgomeryKeyPairGeneration: return kMontgomeryKey;
    default: return CK_UNAVAILABLE_INFORMATION;
  }
}

// C_GenerateKeyPair: the domain values either template carries (the module takes a DH
// base of 0, generates the pair and dies of SIGSEGV in C_DeriveKey; zero DSA values, RSA
// exponents and undecodable curves it refuses itself, with CKR_GENERAL_ERROR).
CK_RV judgeGeneration(CallTemplates &templates) {
  const CK_KEY_TYPE keyType = generatedKeyType(templates.mechanism());
  if (keyType == CK_UNAVAILABLE_INFORMATION) return CKR_OK;
  for (std::size_t which = 0; which < templates.count(); ++which) {
    const CK_RV rv = judgeComponents(templates.current(which), keyType);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// A template that makes a key from its components (C_CreateObject, the emulations).
CK_RV judgeKeyTemplate(AttributeList made) {
  CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  if (!ulongAttribute(made, CKA_CLASS, &objectClass) || !ulongAttribute(made, CKA_KEY_TYPE, &keyType) ||
      (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)) {
    return CKR_OK;
  }
  if (keyType == CKK_RSA && objectClass == CKO_PRIVATE_KEY && findAttribute(made, CKA_PUBLIC_EXPONENT) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return judgeComponents(made, keyType);
}

CK_RV toModule(CallTemplates &templates, bool *) {
  switch (templates.call()) {
    case TemplateCall::CreateObject: return judgeKeyTemplate(templates.current(0));
    case TemplateCall::GenerateKeyPair: return judgeGeneration(templates);
    default: return CKR_OK;  // the made keys are judged (checkMade)
  }
}

// What the module shows of a made key, judged by the rule.
enum class Verdict { Loadable, NotLoadable, PrivateValueHidden };

// The components of a key of the class and type that are judged once it is made. An RSA
// private key's CRT values are left out: the module keeps a zero one as none, as if it
// were absent, and uses the key without it (measured: C_Sign).
std::vector<CK_ATTRIBUTE_TYPE> madeComponents(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType) {
  switch (keyType) {
    case CKK_RSA:
      if (objectClass == CKO_PRIVATE_KEY) return {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT};
      return {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
    case CKK_DSA: return {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE};
    case CKK_DH: return {CKA_PRIME, CKA_BASE, CKA_VALUE};
    case CKK_EC:
    case kEdwardsKey:
    case kMontgomeryKey: return {CKA_EC_PARAMS};
    default: return {};
  }
}

bool readClassAndType(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                      CK_OBJECT_CLASS *objectClass, CK_KEY_TYPE *keyType) {
  CK_ATTRIBUTE kind[] = {{CKA_CLASS, objectClass, sizeof *objectClass}, {CKA_KEY_TYPE, keyType, sizeof *keyType}};
  return callModule(module.C_GetAttributeValue, session, key, kind, 2) == CKR_OK;
}

Verdict judgeMadeKey(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  if (!readClassAndType(module, session, key, &objectClass, &keyType)) return Verdict::Loadable;
  const std::vector<CK_ATTRIBUTE_TYPE> types = madeComponents(objectClass, keyType);
  std::vector<Bytes> values(types.size());
  std::vector<CK_ATTRIBUTE> shown;
  bool hidden = false;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const CK_RV rv = readAttributeBytes(module, session, key, types[i], &values[i]);
    hidden = hidden || rv == CKR_ATTRIBUTE_SENSITIVE;
    if (rv == CKR_OK) shown.push_back({types[i], values[i].data(), static_cast<CK_ULONG>(values[i].size())});
  }
  const bool loadable = judgeComponents({shown.data(), static_cast<CK_ULONG>(shown.size())}, keyType) == CKR_OK;
  for (Bytes &value : values) wipe(&value);
  if (!loadable) return Verdict::NotLoadable;
  return hidden ? Verdict::PrivateValueHidden : Verdict::Loadable;
}

// A key whose private value the module hides, made again as a session key that shows it
// (CKA_TOKEN false, CKA_SENSITIVE false, CKA_EXTRACTABLE true), judged and destroyed. The
// copy's template is first the key's class and type alone (and CKA_PRIVATE false), since
// the module takes no unwrap template of more than 28 attributes (SoftHSM2), which the
// caller's with those three may pass; then, where the module refuses that, the caller's
// whole template, which satisfies the unwrapping key's CKA_UNWRAP_TEMPLATE. A copy the
// module makes neither way (an unwrap template that fixes what the copy changes) leaves
// the value unjudged: Loadable.
Verdict judgeHiddenValue(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CallTemplates &templates) {
  const AttributeList keyTemplate = templates.current(0);
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  const std::vector<CK_ATTRIBUTE> shown = {{CKA_TOKEN, &no, 1}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
  std::vector<CK_ATTRIBUTE> brief = shown, whole = shown;
  brief.push_back({CKA_PRIVATE, &no, 1});
  for (CK_ULONG i = 0; i < keyTemplate.count; ++i) {
    const CK_ATTRIBUTE &attribute = keyTemplate.attributes[i];
    if (attribute.type == CKA_TOKEN || attribute.type == CKA_SENSITIVE || attribute.type == CKA_EXTRACTABLE) continue;
    whole.push_back(attribute);
    if (attribute.type == CKA_CLASS || attribute.type == CKA_KEY_TYPE) brief.push_back(attribute);
  }
  for (std::vector<CK_ATTRIBUTE> *copyTemplate : {&brief, &whole}) {
    CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
    if (templates.remake()({copyTemplate->data(), static_cast<CK_ULONG>(copyTemplate->size())}, &copy) != CKR_OK) {
      continue;
    }
    const Verdict verdict = judgeMadeKey(module, session, copy);
    callModule(module.C_DestroyObject, session, copy);
    return verdict == Verdict::NotLoadable ? Verdict::NotLoadable : Verdict::Loadable;
  }
  return Verdict::Loadable;
}

CK_RV checkMade(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CallTemplates &templates,
                CK_OBJECT_HANDLE_PTR made) {
  // A generated pair is read back only where the module makes its values from the domain
  // values the templates gave (a DH base equal to the prime gives a public value of none):
  // an RSA, EC, Edwards or Montgomery pair has nothing to judge beyond its templates.
  if (templates.call() == TemplateCall::GenerateKeyPair) {
    const CK_KEY_TYPE generated = generatedKeyType(templates.mechanism());
    if (generated != CKK_DH && generated != CKK_DSA) return CKR_OK;
  }
  bool loadable = true;
  bool hidden = false;
  for (std::size_t which = 0; loadable && which < templates.count(); ++which) {
    const Verdict verdict = judgeMadeKey(module, session, made[which]);
    loadable = verdict != Verdict::NotLoadable;
    hidden = hidden || verdict == Verdict::PrivateValueHidden;
  }
  if (loadable && hidden && templates.remake()) {
    loadable = judgeHiddenValue(module, session, templates) != Verdict::NotLoadable;
  }
  if (loadable) return CKR_OK;
  for (std::size_t which = 0; which < templates.count(); ++which) {
    callModule(module.C_DestroyObject, session, made[which]);
    made[which] = CK_INVALID_HANDLE;
  }
  return madeKeyRefusal(templates.call());
}

}  // namespace

const TemplateTranslation kLoadableKeyComponents = {
    "loadable key components",
    templateCalls(TemplateCall::CreateObject, TemplateCall::GenerateKeyPair, TemplateCall::UnwrapKey,
                  TemplateCall::DeriveKey),
    toModule, checkMade, nullptr};

CK_RV madeKeyRefusal(TemplateCall call) {
  switch (call) {
    // The key inside the wrapped bytes is one the token cannot hold.
    case TemplateCall::UnwrapKey: return CKR_WRAPPED_KEY_INVALID;
    // A generated key's values follow from the domain values the templates gave.
    case TemplateCall::GenerateKeyPair: return CKR_DOMAIN_PARAMS_INVALID;
    // No answer names a derived value the token cannot hold; a derived key's components
    // come from the mechanism's result read as the template's class and type, so the
    // template is inconsistent with what the mechanism makes.
    default: return CKR_TEMPLATE_INCONSISTENT;
  }
}

CK_RV createMadeKey(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, TemplateCall call,
                    AttributeList keyTemplate, CK_OBJECT_HANDLE_PTR key) {
  if (judgeKeyTemplate(keyTemplate) != CKR_OK) return madeKeyRefusal(call);
  return callModule(module.C_CreateObject, session, keyTemplate.attributes, keyTemplate.count, key);
}

}  // namespace zorvel::core
