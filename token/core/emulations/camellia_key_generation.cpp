/*
 * Generates a Camellia secret key by drawing its value from OpenSSL's RAND_priv_bytes and having
 * the backend create it as a key of kCamelliaBackendKeyType. claimsCamelliaKeyGeneration selects
 * CKM_CAMELLIA_KEY_GEN requests. generateCamelliaKey checks the caller's class, type and length,
 * forwards every other attribute, and appends its own class, type and value.
 */
#include "emulations/camellia_key_generation.h"

#include "building_blocks/secret_bytes.h"
#include "conventions/camellia_keys.h"
#include "conventions/key_components.h"

#include <openssl/rand.h>

#include <vector>

namespace zorvel::core {

bool claimsCamelliaKeyGeneration(const OperationRequest &request) {
  // Dereferences request.mechanism, so it must be non-null.
  return request.mechanism->mechanism == CKM_CAMELLIA_KEY_GEN;
}

CK_RV generateCamelliaKey(const OperationRequest &request, AttributeList keyTemplate, CK_OBJECT_HANDLE_PTR key) {
  const CK_ATTRIBUTE_PTR tmpl = keyTemplate.attributes;
  const CK_ULONG count = keyTemplate.count;
  const CK_MECHANISM_PTR mechanism = request.mechanism;
  // A null template with count 0 passes here and then fails at the length check below.
  if (key == nullptr || (tmpl == nullptr && count > 0)) return CKR_ARGUMENTS_BAD;
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
  CK_KEY_TYPE backendType = kCamelliaBackendKeyType;
  CK_ULONG length = 0;
  // The caller's CKA_CLASS and CKA_KEY_TYPE are only checked and never copied, so the backend sees
  // these two entries instead.
  std::vector<CK_ATTRIBUTE> backendTemplate = {{CKA_CLASS, &secretKey, sizeof secretKey},
                                               {CKA_KEY_TYPE, &backendType, sizeof backendType}};
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE &attribute = tmpl[i];
    CK_ULONG value = 0;
    switch (attribute.type) {
      case CKA_VALUE_LEN:
        if (!ulongValue(attribute, &length) || !isCamelliaKeyLength(length)) return CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_CLASS:
        if (!ulongValue(attribute, &value) || value != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_KEY_TYPE:
        if (!namesCamellia(attribute)) return CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_VALUE:
        return CKR_TEMPLATE_INCONSISTENT;
      default:
        backendTemplate.push_back(attribute);
    }
  }
  // A template without CKA_VALUE_LEN leaves length at 0.
  if (length == 0) return CKR_TEMPLATE_INCOMPLETE;
  Bytes value(length);
  const WipedOnExit valueWiped(value);
  if (RAND_priv_bytes(value.data(), static_cast<int>(length)) != 1) return CKR_GENERAL_ERROR;
  // Every pointer in backendTemplate refers to locals that outlive the createMadeKey call.
  backendTemplate.push_back({CKA_VALUE, value.data(), length});
  return createMadeKey(request.module, request.session, TemplateCall::GenerateKey,
                       {backendTemplate.data(), static_cast<CK_ULONG>(backendTemplate.size())}, key);
}

}  // namespace zorvel::core
