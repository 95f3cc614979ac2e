// The names of return values, checked against every CKR_ constant our header defines (the
// header layout test's table of them), so that no name is missing or misspelt.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ReturnValueNames.h"
#include "header_layout_table.h"

namespace {

TEST(ReturnValueNames, EveryStandardValueOfTheHeaderIsNamedAsItSpellsIt)
{
    const header_layout_table constants = our_header_layout_cxx();
    size_t named = 0;
    for (size_t i = 0; i < constants.count; ++i) {
        const header_layout_entry& entry = constants.entries[i];
        if (entry.kind != HEADER_LAYOUT_CONSTANT || std::strncmp(entry.name, "CKR_", 4) != 0 ||
            std::strcmp(entry.name, "CKR_VENDOR_DEFINED") == 0)
            continue;
        const char* name = ReturnValueName(entry.value);
        EXPECT_STREQ(entry.name, name);
        ++named;
    }
    EXPECT_EQ(94u, named); // CKR_OK to CKR_FUNCTION_REJECTED
}

TEST(ReturnValueNames, InWordsGiveTheNameAndTheValueOrTheValueAlone)
{
    const struct {
        CK_RV rv;
        const char* inWords;
    } rows[] = {
        {CKR_OK, "CKR_OK (0x0)"},
        {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID (0x3)"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT (0xA0)"},
        {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED (0x200)"},
        {0x4, "0x4"}, // between two standard values
        {CKR_VENDOR_DEFINED, "0x80000000"},
        {0x80000123UL, "0x80000123"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.inWords, ReturnValueInWords(row.rv));
}

} // namespace
