/*
 * Checks the value validators that the active catalogue attaches to its rows. ValidatorOf()
 * fetches the catalogue and returns a row's function pointer, which the tests compare or call
 * directly with a value and a length. A validator returns 0 without logging for a good value, or
 * -1 with one line that says whether the arguments or the data were bad.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using ValidatorTest = DeviceTest;

// The validator of a catalogue row, as a caller holding the catalogue reaches it.
OriginalDataCheckFunc ValidatorOf(const char *tag)
{
    // Null can mean that the catalogue could not be fetched, that no row has the tag, or that the
    // row has no validator. Among rows with the same tag, the first one decides.
    FacSignDataTblInfo info {};
    if (GetFacSignDataTblInfo(&info) != 0) return nullptr;
    for (uint32_t i = 0; i < info.tblLen; ++i) {
        if (std::strcmp(info.tblPtr[i].funcTag, tag) == 0) return info.tblPtr[i].originalDataCheck;
    }
    return nullptr;
}

TEST_F(ValidatorTest, RowsNameTheirValidators)
{
    for (const char *tag :
         {"SN", "UDID", "TMMI", "RUNTEST", "MSPES", "BSN", "CAMERA_SPEC", "RUNBTEST", "NAL", "VBOARDID"}) {
        EXPECT_EQ(ValidatorOf(tag), nullptr) << tag;
    }
    for (const char *tag :
         {"MACBT", "MACWLAN", "LANMAC", "MACWLAN2", "MACBT2", "MACGT", "MACSLE", "CMEI", "CTEI", "DDC"}) {
        EXPECT_NE(ValidatorOf(tag), nullptr) << tag;
    }
    // MACSLE has a function of its own, yet it accepts the same format and logs under the same
    // names as the one for MACBT.
    EXPECT_EQ(ValidatorOf("MACBT"), ValidatorOf("LANMAC"));
    EXPECT_NE(ValidatorOf("MACBT"), ValidatorOf("MACSLE"));
    EXPECT_EQ(ValidatorOf("CMEI"), ValidatorOf("CTEI"));
}

TEST_F(ValidatorTest, ValuesAndTheirLines)
{
    struct Case {
        const char *tag;
        const char *value;  // null: a null pointer
        uint32_t len;
        const char *line;  // null: valid, no line
    };
    const std::string e = "E FacSignedOperationCommon: ";
    // Addresses take 12 uppercase hex digits, CMEI and CTEI 15 letters or digits, DDC 16 digits.
    // Pointer and length are checked before the content, so the 17 characters of an address with
    // colons fail by length and the colons are never reported.
    const Case cases[] = {
        {"MACBT", "0123456789AB", 12, nullptr},
        {"MACSLE", "FEDCBA987654", 12, nullptr},
        {"MACBT", "0123456789ab", 12, "IsCharDataValidForWlanBt: data is invalid"},
        {"MACSLE", "0123456789aB", 12, "IsCharDataValidForWlanBt: data is invalid"},
        {"MACBT", "01:23:45:67:89:AB", 17, "OriginalDataCheckForWlanBt: paratemer invalid, bufLen 17"},
        {"MACSLE", "0123456789A", 11, "OriginalDataCheckForWlanBt: paratemer invalid, bufLen 11"},
        {"MACWLAN", "0123456789AG", 12, "IsCharDataValidForWlanBt: data is invalid"},
        {"MACGT", nullptr, 12, "OriginalDataCheckForWlanBt: paratemer invalid, bufLen 12"},
        {"CMEI", "abcXYZ012345678", 15, nullptr},
        {"CTEI", "abcXYZ-12345678", 15, "OriginalDataCheckForCustMei: data is invalid"},
        {"CTEI", "abcXYZ 12345678", 15, "OriginalDataCheckForCustMei: data is invalid"},
        {"CMEI", "abcXYZ01234567", 14, "OriginalDataCheckForCustMei: paratemer invalid, bufLen 14"},
        {"CMEI", "abcXYZ0123456789", 16, "OriginalDataCheckForCustMei: paratemer invalid, bufLen 16"},
        {"CMEI", nullptr, 15, "OriginalDataCheckForCustMei: paratemer invalid, bufLen 15"},
        {"DDC", "0123456789012345", 16, nullptr},
        {"DDC", "01234567890123A5", 16, "OriginalDataCheckForDeviceDigitalCode: data is invalid"},
        {"DDC", "012345678901234", 15, "OriginalDataCheckForDeviceDigitalCode: paratemer invalid, bufLen 15"},
        {"DDC", nullptr, 0, "OriginalDataCheckForDeviceDigitalCode: paratemer invalid, bufLen 0"},
        // Only `len` bytes are read: what follows the value does not matter.
        {"MACBT", "0123456789ABxyz", 12, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + (c.value ? c.value : "(null)"));
        OriginalDataCheckFunc check = ValidatorOf(c.tag);
        ASSERT_NE(check, nullptr);
        // Drops anything logged while the catalogue was fetched, so the comparison below sees only
        // the validator's own line.
        logs_.Take();
        EXPECT_EQ(check(c.value, c.len), c.line ? -1 : 0);
        EXPECT_EQ(logs_.Lines(), c.line ? std::vector<std::string> {e + c.line} : std::vector<std::string> {});
    }
}

}  // namespace
}  // namespace zuvtest
