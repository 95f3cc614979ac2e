// Keys with components the module cannot load: it takes them, and then ends the process
// when the key is used (measured on SoftHSM2 2.6.1, SIGSEGV or exit status 5: OpenSSL gets
// no number for an empty or zero component, which the module keeps as no bytes, or no
// curve for parameters it cannot decode). The rule, one for every key:
//
//   an empty or zero CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT or CRT value
//   of an RSA key, CKA_PRIME, CKA_SUBPRIME, CKA_BASE or CKA_VALUE of a DSA or DH key
//   CKA_EC_PARAMS of an EC key that are no curve OpenSSL decodes (after the curve
//   substitution, curve_substitution.h), or of an Edwards or Montgomery key that are no
//   whole DER object identifier or PrintableString
//   an RSA private key without CKA_PUBLIC_EXPONENT, which PKCS#11 allows but the module
//   cannot load
//
// judged wherever a key is made:
//
//   C_CreateObject, before the module sees the template: CKR_ATTRIBUTE_VALUE_INVALID, for
//   the missing exponent CKR_TEMPLATE_INCOMPLETE;
//   C_GenerateKeyPair, the domain values both templates carry (prime, subprime, base,
//   public exponent, curve), before the module sees them: CKR_ATTRIBUTE_VALUE_INVALID
//   (SoftHSM2 generated a DH key pair of base 0 and died in C_DeriveKey);
//   a key an emulation makes with the module's C_CreateObject, before the module sees its
//   template (createMadeKey: every component is in it), with the answer of the call;
//   the keys C_UnwrapKey, C_DeriveKey and C_GenerateKeyPair (of a DH or DSA pair) made,
//   after the module made them, by what the module shows of them (checkMade): a key that
//   fails is destroyed (both keys of a pair) and the call answered as madeKeyRefusal
//   says. A private value the module hides (a private key that is sensitive or not
//   extractable) is judged on a copy of an unwrapped key, made again the same way as a
//   session key that shows it (CallTemplates::remake) and destroyed; where no such copy
//   can be made (an unwrapping key whose CKA_UNWRAP_TEMPLATE fixes CKA_TOKEN,
//   CKA_SENSITIVE or CKA_EXTRACTABLE, or anything else for which the module refuses the
//   copy), the private value goes unjudged (token/README.md, limits).
//
// Components cannot be changed once the key is made (the module answers
// CKR_ATTRIBUTE_READ_ONLY to C_CopyObject and C_SetAttributeValue), so no call that does
// not make a key needs the check.
#ifndef ZORVEL_TOKEN_CORE_CONVENTIONS_KEY_COMPONENTS_H
#define ZORVEL_TOKEN_CORE_CONVENTIONS_KEY_COMPONENTS_H

#include "conventions/template_translation.h"

namespace zorvel::core {

extern const TemplateTranslation kLoadableKeyComponents;

// The answer to a call whose made key fails the rule: C_UnwrapKey CKR_WRAPPED_KEY_INVALID,
// C_GenerateKeyPair CKR_DOMAIN_PARAMS_INVALID, C_DeriveKey and the others
// CKR_TEMPLATE_INCONSISTENT.
CK_RV madeKeyRefusal(TemplateCall call);

// The module's C_CreateObject of a key an emulation makes for `call` (unwrapped, derived,
// generated) from a template that states its class, type and components: refused with
// madeKeyRefusal(call) before the module sees it when they fail the rule. Every key an
// emulation makes goes through here.
CK_RV createMadeKey(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, TemplateCall call,
                    AttributeList keyTemplate, CK_OBJECT_HANDLE_PTR key);

}  // namespace zorvel::core

#endif
