// What the library passes to the log service for one line: the format's offset within
// the library's section of formats and the first four bytes of its build-id.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

// Defined in a C source, so it needs C linkage here for the linker to find its unmangled name.
extern "C" int ZuvCConsumerRun(void);

namespace zuvtest {
namespace {

using LibraryTest = DeviceTest;

TEST_F(LibraryTest, LogLineCarriesItsFormatOffsetAndDictionaryId)
{
    // A null argument is the simplest way to get one log line with a known format and no table
    // lookup.
    ASSERT_EQ(GetFacSignDataTblInfo(nullptr), -1);
    auto records = logs_.Take();
    ASSERT_EQ(records.size(), 1u);
    const auto &line = records[0];
    EXPECT_EQ(line.type, 3u);
    EXPECT_EQ(line.level, 6u);
    EXPECT_EQ(line.domain, 0xD004803u);
    EXPECT_EQ(line.tag, "FacSignedOperationCommon");
    EXPECT_EQ(line.message, "GetFacSignDataTblInfo: parameter invalid");

    ElfFile library(ZUV_LIBRARY_PATH);
    auto section = library.Section("zuv_logfmt");
    ASSERT_TRUE(section);
    // The offset is about to be added to a pointer, so the test must stop here if it lies outside
    // the section.
    ASSERT_LT(line.offset, section->size());
    std::string stored(reinterpret_cast<const char *>(section->data() + line.offset));
    EXPECT_EQ(stored, line.format) << "the offset names the format in the library's section";
    // The stored format still has its placeholder and its newline. The message above has the
    // function name filled in and the newline gone.
    EXPECT_EQ(stored, "%{public}s: parameter invalid\n");

    auto buildId = library.BuildId();
    ASSERT_TRUE(buildId);
    ASSERT_GE(buildId->size(), 4u);
    // The build-id bytes are joined with the first as the highest: 12 34 56 78 gives 0x12345678.
    // The size check above keeps the four indexes in range.
    uint32_t prefix =
        uint32_t {(*buildId)[0]} << 24 | uint32_t {(*buildId)[1]} << 16 | uint32_t {(*buildId)[2]} << 8 | (*buildId)[3];
    EXPECT_EQ(line.dictId, prefix);
}

TEST_F(LibraryTest, FormatsOfDifferentLinesHaveDifferentOffsets)
{
    // This call succeeds and logs nothing, so the two records below belong to the two failing
    // calls.
    FacSignDataTblInfo info {};
    ASSERT_EQ(GetFacSignDataTblInfo(&info), 0);
    EXPECT_EQ(GetFacSignDataTblIndex(&info, "NOPE", "NOPE"), -1);
    EXPECT_EQ(MallocSpaceForData(nullptr, 4), -1);
    auto records = logs_.Take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].offset, records[1].offset);
    // Both lines come from one library, so its id is the same while the offsets differ.
    EXPECT_EQ(records[0].dictId, records[1].dictId);
    auto section = ElfFile(ZUV_LIBRARY_PATH).Section("zuv_logfmt");
    ASSERT_TRUE(section);
    for (const auto &record : records) {
        ASSERT_LT(record.offset, section->size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(section->data() + record.offset)), record.format);
    }
}

// The cached readers' formats are put together from each item's tag when the library
// compiles; they live in the section all the same, one for each item.
TEST_F(LibraryTest, FormatsJoinedFromAnItemsTagAreInTheSection)
{
    // The two items are refused for their lengths, 15 and 11, in lines of the same wording. Had
    // the tag been passed as an argument, both would share one format and one offset; the offsets
    // must differ because SN and MACBT are part of the stored text.
    char buf[16] = {};
    EXPECT_EQ(ReadSignedValueNvmeOeminfo(2, buf, 15), -1);
    EXPECT_EQ(ReadSignedValueNvmeOeminfo(194, buf, 11), -1);
    auto records = logs_.Take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "ReadSignedValueNvmeOeminfo: bad SN bufLen 15");
    EXPECT_EQ(records[1].message, "ReadSignedValueNvmeOeminfo: bad MACBT bufLen 11");
    EXPECT_NE(records[0].offset, records[1].offset);
    auto section = ElfFile(ZUV_LIBRARY_PATH).Section("zuv_logfmt");
    ASSERT_TRUE(section);
    for (const auto &record : records) {
        ASSERT_LT(record.offset, section->size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(section->data() + record.offset)), record.format);
    }
}

TEST_F(LibraryTest, HeaderWorksFromC)
{
    EXPECT_EQ(ZuvCConsumerRun(), 0);
}

}  // namespace
}  // namespace zuvtest
