#include "conventions/camellia_keys.h"

#include "building_blocks/secret_key_value.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zorvel::core {
namespace {

const CK_KEY_TYPE kBackendKeyType = kCamelliaBackendKeyType;
constexpr CK_KEY_TYPE kNoKeyHasThisType = CKK_VENDOR_DEFINED | 0x5A17E57;

CK_RV toModule(CallTemplates &templates, bool *applied) {
  const AttributeList caller = templates.current(0);
  if (caller.attributes == nullptr) return CKR_OK;
  for (CK_ULONG i = 0; i < caller.count; ++i) *applied = *applied || namesCamellia(caller.attributes[i]);
  if (!*applied) return CKR_OK;
  std::vector<CK_ATTRIBUTE> local(caller.attributes, caller.attributes + caller.count);
  CK_RV rv = CKR_OK;
  for (CK_ATTRIBUTE &attribute : local) {
    if (namesCamellia(attribute)) attribute.pValue = const_cast<CK_KEY_TYPE *>(&kBackendKeyType);
    // The length alone decides, whatever the pointer: a null value is a key of no bytes,
    // which the module would make (the template guard has refused a null one that claims
    // a length).
    if (templates.call() == TemplateCall::CreateObject && attribute.type == CKA_VALUE &&
        !isCamelliaKeyLength(attribute.ulValueLen)) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  templates.replace(0, std::move(local));
  return rv;
}

CK_RV read(const AttributeReader &next, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, bool *applied) {
  const CK_RV rv = next(attributes, count);
  if (attributes == nullptr || !readWhatItCould(rv)) return rv;
  const CK_KEY_TYPE camellia = CKK_CAMELLIA;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_KEY_TYPE type = 0;
    if (attributes[i].type == CKA_KEY_TYPE && ulongValue(attributes[i], &type) && type == kCamelliaBackendKeyType) {
      std::memcpy(attributes[i].pValue, &camellia, sizeof camellia);
      *applied = true;
    }
  }
  return rv;
}

// CKK_MD5_HMAC, the module's type of the stand-in's Camellia keys, given by the caller: a
// key of that type would read back as CKK_CAMELLIA and take no MD5-HMAC, so no call makes
// one, and a search for one finds none (it looks for a type no key has). A copy or a change
// of attributes cannot change a key's type, which the module answers itself.
bool namesBackendKeyType(const CK_ATTRIBUTE &attribute) {
  CK_KEY_TYPE type = 0;
  return attribute.type == CKA_KEY_TYPE && ulongValue(attribute, &type) && type == kCamelliaBackendKeyType;
}

CK_RV refuseBackendKeyType(CallTemplates &templates, bool *applied) {
  for (std::size_t which = 0; which < templates.count(); ++which) {
    const AttributeList caller = templates.current(which);
    if (caller.attributes == nullptr ||
        std::none_of(caller.attributes, caller.attributes + caller.count, namesBackendKeyType)) {
      continue;
    }
    *applied = true;
    if (templates.call() != TemplateCall::FindObjectsInit) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<CK_ATTRIBUTE> local(caller.attributes, caller.attributes + caller.count);
    for (CK_ATTRIBUTE &attribute : local) {
      if (namesBackendKeyType(attribute)) attribute.pValue = templates.keep(kNoKeyHasThisType);
    }
    templates.replace(which, std::move(local));
  }
  return CKR_OK;
}

}  // namespace

const TemplateTranslation kCamelliaBackendKeyTypeReserved = {
    "CKK_MD5_HMAC reserved for Camellia keys",
    templateCalls(TemplateCall::CreateObject, TemplateCall::FindObjectsInit, TemplateCall::GenerateKey,
                  TemplateCall::GenerateKeyPair, TemplateCall::UnwrapKey, TemplateCall::DeriveKey),
    refuseBackendKeyType, nullptr, nullptr};

const TemplateTranslation kCamelliaKeyType = {
    "Camellia key type",
    templateCalls(TemplateCall::CreateObject, TemplateCall::CopyObject, TemplateCall::FindObjectsInit,
                  TemplateCall::SetAttributeValue),
    toModule, nullptr, read};

bool isCamelliaKeyLength(CK_ULONG length) { return length == 16 || length == 24 || length == 32; }

bool namesCamellia(const CK_ATTRIBUTE &attribute) {
  CK_KEY_TYPE type = 0;
  return attribute.type == CKA_KEY_TYPE && ulongValue(attribute, &type) && type == CKK_CAMELLIA;
}

bool isCamelliaKey(const CK_FUNCTION_LIST &backend, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE attribute = {CKA_KEY_TYPE, &type, sizeof type};
  return backend.C_GetAttributeValue(session, key, &attribute, 1) == CKR_OK && type == kCamelliaBackendKeyType;
}

}  // namespace zorvel::core
