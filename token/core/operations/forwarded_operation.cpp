/*
 * Drives the module's own operations through the ActiveOperation interface and keeps raw and
 * PKCS#1 RSA input within the key's modulus. forwardInit starts the module's operation, and
 * inputBoundOf turns the modulus bytes into the longest input allowed. Each call then goes to the
 * module's matching function, but oneShot and verify first check the input against that bound. A
 * longer input gets the bound's answer, and the module's operation is completed on a block of
 * zeros. stillActive learns whether the module still runs an operation by sending it a probe Init.
 */
#include "operations/forwarded_operation.h"

#include "building_blocks/rsa_modulus.h"

#include <vector>

namespace zorvel::core {

bool boundedByModulus(Family family, CK_MECHANISM_TYPE mechanism) {
  const bool raw = mechanism == CKM_RSA_X_509;
  if (!raw && mechanism != CKM_RSA_PKCS) return false;
  // Raw RSA is bounded in all four families, and PKCS#1 only in Encrypt, Decrypt and Sign, so a
  // CKM_RSA_PKCS verification is not bounded.
  return family == Family::Encrypt || family == Family::Decrypt || family == Family::Sign ||
         (raw && family == Family::Verify);
}

InputBound inputBoundOf(Family family, CK_MECHANISM_TYPE mechanism, const std::vector<CK_BYTE> &modulus) {
  const CK_ULONG block = static_cast<CK_ULONG>(modulus.size());
  // An empty modulus, which means it could not be read, gives the default InputBound with no
  // bound.
  if (!boundedByModulus(family, mechanism) || block == 0) return {};
  // Ciphertext may be as long as the block under either mechanism: a 256-byte modulus allows 256
  // bytes, and 257 gets CKR_ENCRYPTED_DATA_LEN_RANGE.
  if (family == Family::Decrypt) return {true, block, CKR_ENCRYPTED_DATA_LEN_RANGE, block};
  // Raw RSA takes a whole block, and PKCS#1 takes the block minus kPkcs1PaddingLength; the result
  // is clamped to 0 so the unsigned subtraction cannot wrap for a small modulus.
  const CK_ULONG longest = mechanism == CKM_RSA_X_509                ? block
                           : block > kPkcs1PaddingLength ? block - kPkcs1PaddingLength
                                                         : 0;
  return {true, longest, CKR_DATA_LEN_RANGE, block};
}

CK_RV forwardInit(const CK_FUNCTION_LIST &module, Family family, CK_SESSION_HANDLE session,
                  CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  switch (family) {
    case Family::Encrypt: return callModule(module.C_EncryptInit, session, mechanism, key);
    case Family::Decrypt: return callModule(module.C_DecryptInit, session, mechanism, key);
    case Family::Sign: return callModule(module.C_SignInit, session, mechanism, key);
    case Family::Verify: return callModule(module.C_VerifyInit, session, mechanism, key);
    case Family::Digest: return callModule(module.C_DigestInit, session, mechanism);
    default: return CKR_GENERAL_ERROR;
  }
}

bool ForwardedOperation::stillActive() const {
  // A vendor-range mechanism type used only for the probe, with no key.
  CK_MECHANISM probe = {CKM_VENDOR_DEFINED | 0x5A17E57, nullptr, 0};
  const CK_RV rv = forwardInit(module_, family_, session_, &probe, CK_INVALID_HANDLE);
  // callModule also returns CKR_FUNCTION_NOT_SUPPORTED when the module lacks the Init; any answer
  // other than these three counts as no operation running.
  return rv == CKR_OPERATION_ACTIVE || rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_OK;
}

bool ForwardedOperation::refuses(Input input) {
  // An input exactly as long as longest still goes to the module.
  if (!bound_.bounded || input.length <= bound_.longest) return false;
  // Once the module's operation has ended, stillActive reports it gone, so the layer's goesOn
  // drops the record after this refusal.
  endModuleOperation();
  return true;
}

// Completes the module's operation on a block of zeros as long as the modulus, which it
// either carries out or refuses; both end it.
void ForwardedOperation::endModuleOperation() {
  // Both vectors start zero-filled, and scratch gives the output or signature a whole block of
  // room.
  std::vector<CK_BYTE> zeros(bound_.blockLength), scratch(bound_.blockLength);
  CK_ULONG scratchLength = bound_.blockLength;
  // Verify has no output, so scratch serves as the signature; the results of both calls are
  // ignored.
  if (family_ == Family::Verify) {
    forwardVerify({zeros.data(), bound_.blockLength}, {scratch.data(), bound_.blockLength});
  } else {
    forwardOneShot({zeros.data(), bound_.blockLength}, {scratch.data(), &scratchLength});
  }
}

CK_RV ForwardedOperation::oneShot(Input input, Output output) {
  // A length query leaves the input to the call that gives it room.
  if (!output.isLengthQuery() && refuses(input)) return bound_.answer;
  return forwardOneShot(input, output);
}

CK_RV ForwardedOperation::forwardOneShot(Input input, Output output) {
  switch (family_) {
    case Family::Encrypt: return callModule(module_.C_Encrypt, session_, input.data, input.length, output.data, output.length);
    case Family::Decrypt: return callModule(module_.C_Decrypt, session_, input.data, input.length, output.data, output.length);
    case Family::Sign: return callModule(module_.C_Sign, session_, input.data, input.length, output.data, output.length);
    case Family::Digest: return callModule(module_.C_Digest, session_, input.data, input.length, output.data, output.length);
    default: return CKR_GENERAL_ERROR;
  }
}

CK_RV ForwardedOperation::update(Input input, Output output) {
  switch (family_) {
    case Family::Encrypt:
      return callModule(module_.C_EncryptUpdate, session_, input.data, input.length, output.data, output.length);
    case Family::Decrypt:
      return callModule(module_.C_DecryptUpdate, session_, input.data, input.length, output.data, output.length);
    // Sign, Verify and Digest updates produce nothing, so output goes unused for them.
    case Family::Sign: return callModule(module_.C_SignUpdate, session_, input.data, input.length);
    case Family::Verify: return callModule(module_.C_VerifyUpdate, session_, input.data, input.length);
    case Family::Digest: return callModule(module_.C_DigestUpdate, session_, input.data, input.length);
    default: return CKR_GENERAL_ERROR;
  }
}

CK_RV ForwardedOperation::finish(Output output) {
  switch (family_) {
    case Family::Encrypt: return callModule(module_.C_EncryptFinal, session_, output.data, output.length);
    case Family::Decrypt: return callModule(module_.C_DecryptFinal, session_, output.data, output.length);
    case Family::Sign: return callModule(module_.C_SignFinal, session_, output.data, output.length);
    case Family::Digest: return callModule(module_.C_DigestFinal, session_, output.data, output.length);
    default: return CKR_GENERAL_ERROR;
  }
}

CK_RV ForwardedOperation::verify(Input data, Input signature) {
  // There is no length-query exemption here, because a verification has no output to query.
  if (refuses(data)) return bound_.answer;
  return forwardVerify(data, signature);
}

CK_RV ForwardedOperation::forwardVerify(Input data, Input signature) {
  return callModule(module_.C_Verify, session_, data.data, data.length, signature.data, signature.length);
}

CK_RV ForwardedOperation::verifyFinal(Input signature) {
  return callModule(module_.C_VerifyFinal, session_, signature.data, signature.length);
}

}  // namespace zorvel::core
