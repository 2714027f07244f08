/*
 * Runs one set of checks over the plain identifier readers, each of which returns one signed item
 * without a terminator, and then tests the index-based reader directly. The table kReaders ties
 * each function to its catalogue tag, a sample value and the extra line it may log. Tests install
 * signed items on the simulated device, call the readers, and compare buffer contents and log
 * lines; logs_.Lines() clears what it returns, so each check starts from an empty log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed/original_data.h"
#include "signed_fixture.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;
using ReadFunc = int32_t (*)(char *buf, uint32_t bufLen);

struct Reader {
    ReadFunc read;
    const char *name;
    const char *tag;
    const char *value;
    const char *extraLine;  // logged after a failed read, or null
};

// Every sample value is different, so a reader that fetched another reader's item would be caught.
const Reader kReaders[] = {
    {ReadBtAddress, "ReadBtAddress", "MACBT", "A1B2C3D4E5F6", nullptr},
    {ReadBt2Address, "ReadBt2Address", "MACBT2", "B1B2C3D4E5F6", nullptr},
    {ReadGTAddress, "ReadGTAddress", "MACGT", "C1B2C3D4E5F6", nullptr},
    {ReadSleAddress, "ReadSleAddress", "MACSLE", "D1B2C3D4E5F6", nullptr},
    {ReadWifiAddress, "ReadWifiAddress", "MACWLAN", "E1B2C3D4E5F6", nullptr},
    {ReadWifi2Address, "ReadWifi2Address", "MACWLAN2", "F1B2C3D4E5F6",
     "get The Second Wifi Address from oeminfo failed! please check"},
    {ReadLanMacAddress, "ReadLanMacAddress", "LANMAC", "01B2C3D4E5F6", nullptr},
    {ReadSnNumber, "ReadSnNumber", "SN", "SN0123456789ABCD", nullptr},
    {ReadDdcNumber, "ReadDdcNumber", "DDC", "1234567890123456", "get DDC from oeminfo failed! please check"},
};

class IdentifierReaderTest : public SignedItemTest {};

TEST_F(IdentifierReaderTest, EachReaderHandsOutItsItem)
{
    // Without this item the Wi-Fi read would log an NV failure, and the check for an empty log at
    // the end would not hold.
    device_.WriteNv(193, ToBytes("E1B2C3D4E5F6"));  // the Wi-Fi address's copy is up to date
    for (int version : {1, 2}) {
        device_.SetVersion(version);
        for (const Reader &r : kReaders) {
            SCOPED_TRACE(r.name);
            // The signature must fit the catalogue of the current version, which asks for PSS at
            // version 2 and PKCS#1 at version 1.
            Install(Spec(r.tag, r.value, version == 2 ? Padding::kPss : Padding::kPkcs1));
            const size_t len = std::string(r.value).size();
            std::string exact(len, '?');
            ASSERT_EQ(r.read(exact.data(), static_cast<uint32_t>(len)), 0);
            EXPECT_EQ(exact, r.value) << "no room for a terminator needed";

            std::string wide(64, '#');
            ASSERT_EQ(r.read(wide.data(), 64), 0);
            EXPECT_EQ(wide, r.value + std::string(64 - len, '#'));
        }
    }
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(IdentifierReaderTest, BufferRules)
{
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        Install(Spec(r.tag, r.value));
        char buf[64] = {};
        ZuvSimResetCounts();
        EXPECT_EQ(r.read(nullptr, 64), -1);
        EXPECT_EQ(r.read(buf, 0), -1);
        // Fetching the catalogue starts with a version query, so a count of 0 shows that bad
        // parameters are refused before it.
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_IS_VERSION), 0u);
        const std::string invalid = "E FacSignedOperationRead: " + std::string(r.name) + ": parameter invalid, bufLen ";
        EXPECT_EQ(logs_.Lines(), (Lines {invalid + "64", invalid + "0"}));

        // One byte short, 11 or 15, passes the parameter check and fails only when the value is
        // copied out. That counts as a failed read, so the extra line appears here but not for the
        // invalid parameters above.
        const auto shortLen = static_cast<uint32_t>(std::string(r.value).size() - 1);
        EXPECT_EQ(r.read(buf, shortLen), -1);
        Lines lines = {"E FacSignedOperationRead: GetOriginalDataByFunTagAndSignType: memcpy_s tarPtr fail, secRet 34"};
        if (r.extraLine != nullptr)
            lines.push_back("E FacSignedOperationRead: " + std::string(r.name) + ": " + r.extraLine);
        EXPECT_EQ(logs_.Lines(), lines);
    }
}

TEST_F(IdentifierReaderTest, MissingItemAddsOnlyTheExtraLines)
{
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        const FacSignDataItem &row = Row(r.tag);
        char buf[64] = {};
        EXPECT_EQ(r.read(buf, sizeof(buf)), -1);
        Lines lines = logs_.Lines();
        ASSERT_EQ(lines.size(), r.extraLine != nullptr ? 2u : 1u);
        // The row's subId decides which read is tried and so which message appears: MACBT (-1)
        // gives "get oeminfo fail, mainId 51", MACGT (4) gives "get reused oeminfo fail, mainId
        // 216".
        EXPECT_NE(lines[0].find(row.subId < 0 ? "get oeminfo fail, mainId " + std::to_string(row.mainId)
                                              : "get reused oeminfo fail, mainId " + std::to_string(row.mainId)),
                  std::string::npos)
            << lines[0];
        if (r.extraLine != nullptr) {
            EXPECT_EQ(lines[1], "E FacSignedOperationRead: " + std::string(r.name) + ": " + r.extraLine);
        }
    }
}

TEST_F(IdentifierReaderTest, IndexReaderRefusesWhatTheCatalogueLacks)
{
    Install(Spec("MACBT", "A1B2C3D4E5F6"));
    char buf[64] = {};
    // The table has 20 rows, so 19 is the last valid index and 20 the first one refused.
    EXPECT_EQ(zuv::GetOriginalDataByIndex(buf, sizeof(buf), 20), -1);
    EXPECT_EQ(logs_.Lines(),
              Lines {"E FacSignedOperationRead: GetOriginalDataByIndex: bad indexOfTable 20, tblLen 20"});

    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 0, 1);
    EXPECT_EQ(zuv::GetOriginalDataByIndex(buf, sizeof(buf), 0), -1);
    // Skipping one copy lets the signature type through and fails the copy of the tag, which comes
    // second.
    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 1, 1);
    EXPECT_EQ(zuv::GetOriginalDataByIndex(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(logs_.Lines(),
              (Lines {"E FacSignedOperationRead: GetOriginalDataByIndex: memcpy_s signTypePtr fail, secRet 34",
                      "E FacSignedOperationRead: GetOriginalDataByIndex: memcpy_s funcTagPtr fail, secRet 34"}));

    // A signature that fails is -1 like any other failure.
    Install(Spec("MACBT", "A1B2C3D4E5F6", Padding::kPss));
    // The version is still the default, whose catalogue asks for PKCS#1, while the item now
    // carries a PSS signature.
    EXPECT_EQ(zuv::GetOriginalDataByIndex(buf, sizeof(buf), 0), -1);
    EXPECT_EQ(logs_.Lines().size(), 2u);

    // The reader's -2 (the version changed between the two catalogue lookups) is -1 here.
    ZuvSimFailCall(ZUV_SIM_LSA_IS_VERSION, 2, 1, 1);
    EXPECT_EQ(zuv::GetOriginalDataByIndex(buf, sizeof(buf), 0), -1);
}

}  // namespace
}  // namespace zuvtest
