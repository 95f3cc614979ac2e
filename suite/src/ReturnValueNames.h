// The names of the token's return values, for failure reports that say what the token
// answered.
#pragma once

#include <string>

#include "pkcs11.h"

// The name of a return value that include/pkcs11.h defines, as it spells it
// ("CKR_PIN_INCORRECT"); null for any other value, a vendor's among them (CKR_VENDOR_DEFINED
// itself only marks where their range starts).
const char* ReturnValueName(CK_RV rv);

// The return value's name and value, "CKR_PIN_INCORRECT (0xA0)"; a value without a name
// reads "0x80000123".
std::string ReturnValueInWords(CK_RV rv);
