/*
 * Checks the table of signed items and its helpers: the fetch that picks a table by device
 * version, the layout of the rows, the lookup by tag and signature type, and the allocation of
 * data buffers. The lookup works on the table info that a fetch filled in, so the tests fetch
 * first and pass the result on. Failures are told apart by their log lines, which logs_.Lines()
 * returns and clears.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using CatalogueTest = DeviceTest;

constexpr const char *kPkcs1 = "RSA2048_SHA256_PKCS1V15";
constexpr const char *kPss = "RSA2048_SHA256_PSS";

TEST_F(CatalogueTest, VersionSelectsTheCatalogueOnEveryCall)
{
    struct Case {
        int version;
        const char *active;
        const char *other;
    };
    // Version 3 gets the same signature type as version 1; of the three, only version 2 selects
    // PSS.
    for (const Case &c : {Case {1, kPkcs1, kPss}, Case {2, kPss, kPkcs1}, Case {3, kPkcs1, kPss}}) {
        SCOPED_TRACE(c.version);
        device_.SetVersion(c.version);
        FacSignDataTblInfo info {};
        ASSERT_EQ(GetFacSignDataTblInfo(&info), 0);
        ASSERT_EQ(info.tblLen, 20u);
        for (uint32_t i = 0; i < info.tblLen; ++i) EXPECT_STREQ(info.tblPtr[i].signType, c.active);
        EXPECT_EQ(GetFacSignDataTblIndex(&info, "MACBT", c.active), 0);
        // The tag exists, but each table carries a single signature type, so asking for the other
        // one finds no row.
        EXPECT_EQ(GetFacSignDataTblIndex(&info, "MACBT", c.other), -1);
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {"E FacSignedOperationCommon: GetFacSignDataTblIndex: "
                                                           "unsupported signTypePtr " +
                                                           std::string(c.other) + " or funTagPtr MACBT"});
    }
    // Three fetches make three version queries; the six lookups add none, since they use the table
    // handed to them.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_IS_VERSION), 3u) << "nothing is cached";
}

TEST_F(CatalogueTest, RowsMatchTheStoredLayout)
{
    struct Row {
        const char *tag;
        uint32_t len, mainId;
        // Rows with -1 are read by main id alone. From 0 up it picks an entry within a reused main
        // id: 216 holds MACSLE at 0, MACBT2 at 3 and MACGT at 4.
        int32_t subId;
    };
    // The order matters as well, because lookups return a row's position and callers can read by
    // it: MACBT is 0, MACGT is 19.
    const Row rows[20] = {
        {"MACBT", 12, 51, -1},       {"MACWLAN", 12, 52, -1}, {"SN", 16, 15, -1},     {"UDID", 64, 155, -1},
        {"TMMI", 0, 191, -1},        {"RUNTEST", 4, 190, -1}, {"MSPES", 0, 204, 7},   {"BSN", 16, 144, -1},
        {"CAMERA_SPEC", 0, 113, -1}, {"RUNBTEST", 4, 54, -1}, {"LANMAC", 12, 58, -1}, {"NAL", 0, 162, -1},
        {"VBOARDID", 5, 204, 38},    {"CMEI", 15, 25, -1},    {"CTEI", 15, 25, -1},   {"DDC", 16, 21, -1},
        {"MACWLAN2", 12, 203, 6},    {"MACSLE", 12, 216, 0},  {"MACBT2", 12, 216, 3}, {"MACGT", 12, 216, 4},
    };
    for (int version : {1, 2}) {
        device_.SetVersion(version);
        FacSignDataTblInfo info {};
        ASSERT_EQ(GetFacSignDataTblInfo(&info), 0);
        for (uint32_t i = 0; i < 20; ++i) {
            SCOPED_TRACE(rows[i].tag);
            const FacSignDataItem &item = info.tblPtr[i];
            EXPECT_STREQ(item.funcTag, rows[i].tag);
            EXPECT_EQ(item.tarValueLen, rows[i].len);
            EXPECT_EQ(item.mainId, rows[i].mainId);
            EXPECT_EQ(item.subId, rows[i].subId);
            EXPECT_EQ(item.keySignLen, 512u);
            EXPECT_EQ(item.hasRandom, 1u);
        }
    }
}

TEST_F(CatalogueTest, LookupMatchesWholeStringsOnly)
{
    FacSignDataTblInfo info {};
    ASSERT_EQ(GetFacSignDataTblInfo(&info), 0);
    struct Case {
        const char *tag;
        int32_t index;
    };
    const Case cases[] = {
        {"MACWLAN", 1}, {"MACWLAN2", 16}, {"MACBT2", 18}, {"MACGT", 19}, {"CTEI", 14},
        {"macbt", -1},  {"MACBT ", -1},   {"MAC", -1},    {"", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(GetFacSignDataTblIndex(&info, c.tag, kPkcs1), c.index) << c.tag;

    FacSignDataTblInfo empty {info.tblPtr, 0};
    EXPECT_EQ(GetFacSignDataTblIndex(&empty, "MACBT", kPkcs1), -1);
    // As a signed 32-bit number this count is -2147483648, so no row is examined although tblPtr
    // is valid.
    FacSignDataTblInfo negative {info.tblPtr, 0x80000000u};
    EXPECT_EQ(GetFacSignDataTblIndex(&negative, "MACBT", kPkcs1), -1) << "the count is signed";
    // Drops the lines of the failed lookups above, so that the check below sees only the parameter
    // errors.
    logs_.Take();

    EXPECT_EQ(GetFacSignDataTblIndex(nullptr, "MACBT", kPkcs1), -1);
    EXPECT_EQ(GetFacSignDataTblIndex(&info, nullptr, kPkcs1), -1);
    EXPECT_EQ(GetFacSignDataTblIndex(&info, "MACBT", nullptr), -1);
    EXPECT_EQ(GetFacSignDataTblInfo(nullptr), -1);
    const std::string lookup = "E FacSignedOperationCommon: GetFacSignDataTblIndex: parameter invalid";
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {lookup, lookup, lookup,
                                                        "E FacSignedOperationCommon: GetFacSignDataTblInfo: "
                                                        "parameter invalid"}));
}

TEST_F(CatalogueTest, MallocSpaceForData)
{
    // The pointer is just a non-null filler and 77 a marker that shows whether a refused call
    // wrote to the struct.
    DataBuff buff {reinterpret_cast<uint8_t *>(&buff), 77};
    EXPECT_EQ(MallocSpaceForData(&buff, 0), -1);
    EXPECT_EQ(buff.bufLen, 77u) << "untouched on failure";
    EXPECT_EQ(MallocSpaceForData(nullptr, 5), -1);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {
                                 "E FacSignedOperationCommon: MallocSpaceForData: parameter invalid, MallocLen 0",
                                 "E FacSignedOperationCommon: MallocSpaceForData: parameter invalid, MallocLen 5"}));

    for (uint32_t len : {1u, 300u}) {
        // Success overwrites buf without freeing what it held, here first a stack address and then
        // the block freed in the previous pass. The new block is zeroed and belongs to the caller,
        // who releases it with free.
        ASSERT_EQ(MallocSpaceForData(&buff, len), 0);
        EXPECT_EQ(buff.bufLen, len);
        for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(buff.buf[i], 0) << i;
        std::free(buff.buf);
    }
}

}  // namespace
}  // namespace zuvtest
