// Builders of mechanism parameters: a valid record of each shape, and for arbitrary cases
// also malformed ones (no record, a null one with a length, a wrong ulParameterLen,
// another shape's record, null pointers with lengths, zero lengths, odd values).
#ifndef ZORVEL_TESTS_TOKEN_ROBUSTNESS_PARAMETER_RECORDS_H
#define ZORVEL_TESTS_TOKEN_ROBUSTNESS_PARAMETER_RECORDS_H

#include "case_model.h"
#include "mechanism_catalogue.h"
#include "random_source.h"

namespace zorvel::robustness {

// The longest data a legitimate OAEP case encrypts: what a 1024-bit key holds with
// SHA-384, the longest hash the legitimate records name.
constexpr CK_ULONG kOaepDataBytes = 30;

// A record a token should take for the mechanism used with key (ECDH and DH read the
// public value of the key's partner).
Parameter validParameter(const MechanismEntry &mechanism, KeyIndex key, RandomSource &random);
// Any record, valid or not, for the mechanism used with key.
Parameter arbitraryParameter(const MechanismEntry &mechanism, KeyIndex key, RandomSource &random);

// Whether a record of the shape holds bytes read by a length: a pointer and its length
// field (GCM, OAEP's source data, ECDH's shared and public data, the data of the
// ENCRYPT_DATA derivations), or the parameter's own bytes by ulParameterLen (an IV, DH's
// public value).
bool readsByLength(RecordShape shape);
// A valid record for the mechanism used with key with one flaw in its lengths: a pointer's
// length beyond INT_MAX (the pointer still to its bytes), a null pointer with a length,
// an ulParameterLen beyond INT_MAX or of another size, or the record's bytes all random
// (a length field of random bytes is beyond INT_MAX but with a chance of 2^-33).
Parameter lengthFlawParameter(const MechanismEntry &mechanism, KeyIndex key, RandomSource &random);

}  // namespace zorvel::robustness

#endif
