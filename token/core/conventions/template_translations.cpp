// The ordered list of template translations (template_translation.h) and the one place
// that applies it.
#include "conventions/template_translation.h"

#include "conventions/camellia_keys.h"
#include "conventions/curve_substitution.h"
#include "conventions/des3_generation_template.h"
#include "conventions/dh_key_pair_template.h"
#include "conventions/key_components.h"
#include "conventions/template_guard.h"
#include "conventions/unwrap_template.h"
#include "operations/forwarded_operation.h"
#include "support/trace.h"

namespace zorvel::core {
namespace {

// In this order towards the module; C_GetAttributeValue reads through the first entry
// with a read, which reads through the next, and so on to the module.
const TemplateTranslation *const kTranslations[] = {
    &kCamelliaBackendKeyTypeReserved, &kCamelliaKeyType,       &kCurveSubstitution,
    &kDhKeyPairTemplate,              &kLoadableKeyComponents, &kUnwrapValueLength,
    &kDes3GenerationLength,
};

// Number of entries in kTranslations; AttributeReader treats an index equal to it as the end of
// the chain, where the read goes to the module itself.
constexpr std::size_t kTranslationCount = sizeof kTranslations / sizeof kTranslations[0];

// A translation takes part only when its call mask has this call's bit; for C_GenerateKeyPair,
// templateCalls gives 1u << 5, so only translations whose mask includes that bit run.
bool appliesTo(const TemplateTranslation &translation, const CallTemplates &templates) {
  return (translation.calls & templateCalls(templates.call())) != 0;
}

}  // namespace

// Only C_GenerateKeyPair carries two templates; every other call has a count of 1 and its second
// list is never looked at. The mechanism type is read once here, so translations need not
// dereference the caller's mechanism.
CallTemplates::CallTemplates(TemplateCall call, CK_MECHANISM_PTR mechanism, AttributeList first, AttributeList second)
    : call_(call),
      mechanism_(mechanism != nullptr ? mechanism->mechanism : CK_UNAVAILABLE_INFORMATION),
      count_(call == TemplateCall::GenerateKeyPair ? 2 : 1),
      caller_{first, second} {}

// A later replace of the same template drops the earlier local copy; values a replaced attribute
// points to through keep() live on in kept_.
void CallTemplates::replace(std::size_t which, std::vector<CK_ATTRIBUTE> attributes) {
  local_[which] = std::move(attributes);
  replaced_[which] = true;
}

// kept_ is a deque because emplace_back at its end never moves earlier elements, so pointers
// handed out by earlier calls stay valid as more values are kept.
CK_ULONG *CallTemplates::keep(CK_ULONG value) { return &kept_.emplace_back(value); }

// Calls only the first translation from next_ on that has a read, handing it a reader that starts
// one past it; the chain continues only as far as that read calls its reader. With no such
// translation left, the module answers.
CK_RV AttributeReader::operator()(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) const {
  for (std::size_t i = next_; i < kTranslationCount; ++i) {
    const TemplateTranslation &translation = *kTranslations[i];
    if (translation.read == nullptr) continue;
    bool applied = false;
    const CK_RV rv =
        translation.read(AttributeReader(module_, session_, object_, i + 1, traced_), attributes, count, &applied);
    // readAsTheCallerSees builds its reader with traced false, so reads made for internal checks
    // leave no name in the call trace.
    if (applied && traced_) noteServedBy(translation.name);
    return rv;
  }
  return callModule(module_.C_GetAttributeValue, session_, object_, attributes, count);
}

// Every template is checked by refuseUnreadable on the caller's own lists before any translation
// runs. Translations then run in list order, each seeing templates as earlier ones left them; the
// first refusal ends the loop and its translation is named even when it changed nothing.
CK_RV translateForModule(CallTemplates &templates) {
  for (std::size_t which = 0; which < templates.count(); ++which) {
    const CK_RV rv = refuseUnreadable(templates.caller(which));
    if (rv != CKR_OK) return rv;
  }
  for (const TemplateTranslation *translation : kTranslations) {
    if (!appliesTo(*translation, templates)) continue;
    bool applied = false;
    const CK_RV rv = translation->toModule(templates, &applied);
    if (applied || rv != CKR_OK) noteServedBy(translation->name);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Runs the applicable checks in list order and stops at the first refusal; by the contract of
// checkMade that refusal has already destroyed the keys, so no later check sees their handles.
CK_RV checkMadeObject(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CallTemplates &templates,
                      CK_OBJECT_HANDLE_PTR made) {
  for (const TemplateTranslation *translation : kTranslations) {
    if (!appliesTo(*translation, templates) || translation->checkMade == nullptr) continue;
    const CK_RV rv = translation->checkMade(module, session, templates, made);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV readAttributeValues(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  // The caller's records are checked before the chain starts at its first entry with tracing on.
  const CK_RV rv = refuseUnwritable({attributes, count});
  if (rv != CKR_OK) return rv;
  return AttributeReader(module, session, object, 0)(attributes, count);
}

CK_RV readAsTheCallerSees(const CK_FUNCTION_LIST &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return AttributeReader(module, session, object, 0, false)(attributes, count);
}

}  // namespace zorvel::core
