/*
 * Exercises ByteReader, a cursor over borrowed bytes whose reads either fit completely and advance
 * or fail and leave it in place. Small adapters give the different reads one signature, so a
 * single table can run each on a fresh cursor and compare the result, the bytes and the offset. A
 * second test chains reads on one cursor and on a nested one, the way a container is taken apart.
 */
#include "common/byte_reader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zuvtest {
namespace {

using zuv::ByteReader;
using Bytes = std::vector<uint8_t>;

// Copies the bytes out, since a span cannot be compared with == and merely points into the
// reader's input.
Bytes Of(std::span<const uint8_t> span)
{
    return Bytes(span.begin(), span.end());
}

// One read on a fresh cursor: whether it fits, what it yields and how far it moves.
struct ReadCase {
    const char *what;
    Bytes input;
    // Fills its second argument on success and leaves it alone on failure, which is why failing
    // cases expect empty bytes.
    std::function<bool(ByteReader &, Bytes *)> read;
    bool ok;
    Bytes yielded;
    size_t offsetAfter;  // on failure the cursor must not have moved
};

bool Take(ByteReader &r, size_t n, Bytes *out)
{
    std::span<const uint8_t> s;
    if (!r.Take(n, &s)) return false;
    *out = Of(s);
    return true;
}

bool TakeByte(ByteReader &r, Bytes *out)
{
    uint8_t b = 0;
    if (!r.TakeByte(&b)) return false;
    *out = {b};
    return true;
}

bool TakeLe16(ByteReader &r, Bytes *out)
{
    // The input 0x1B, 0x01 has to give 0x011B. Writing the high byte first yields 0x01, 0x1B, the
    // reverse of the input, so a reader with the wrong byte order would be noticed.
    uint16_t v = 0;
    if (!r.TakeLe16(&v)) return false;
    *out = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};  // most significant first
    return true;
}

bool TakeLe16Prefixed(ByteReader &r, Bytes *out)
{
    std::span<const uint8_t> s;
    if (!r.TakeLe16Prefixed(&s)) return false;
    *out = Of(s);
    return true;
}

bool TakeUntilNul(ByteReader &r, Bytes *out)
{
    std::span<const uint8_t> s;
    if (!r.TakeUntilNul(&s)) return false;
    *out = Of(s);
    return true;
}

TEST(ByteReaderTest, EachReadFitsExactlyOrTakesNothing)
{
    using namespace std::placeholders;
    // A prefixed read that fails on its value gives back its length bytes too: {3, 0, 7, 8} ends
    // at offset 0, not 2. A read up to NUL consumes the terminator without yielding it, so "512"
    // and its NUL move the cursor by 4. Taking zero bytes from empty input succeeds.
    const std::vector<ReadCase> cases = {
        {"take: exact fit", {1, 2, 3}, std::bind(Take, _1, 3, _2), true, {1, 2, 3}, 3},
        {"take: one short", {1, 2}, std::bind(Take, _1, 3, _2), false, {}, 0},
        {"take: nothing from empty", {}, std::bind(Take, _1, 0, _2), true, {}, 0},
        {"take: one from empty", {}, std::bind(Take, _1, 1, _2), false, {}, 0},
        {"take: a length near SIZE_MAX", {1}, std::bind(Take, _1, SIZE_MAX, _2), false, {}, 0},
        {"byte: exact fit", {0xFD}, TakeByte, true, {0xFD}, 1},
        {"byte: empty", {}, TakeByte, false, {}, 0},
        {"le16: exact fit", {0x1B, 0x01}, TakeLe16, true, {0x01, 0x1B}, 2},
        {"le16: one short", {0x1B}, TakeLe16, false, {}, 0},
        {"prefixed: exact fit", {2, 0, 7, 8}, TakeLe16Prefixed, true, {7, 8}, 4},
        {"prefixed: length past end", {3, 0, 7, 8}, TakeLe16Prefixed, false, {}, 0},
        {"prefixed: length 0xFFFF past end", {0xFF, 0xFF, 7}, TakeLe16Prefixed, false, {}, 0},
        {"prefixed: length itself short", {2}, TakeLe16Prefixed, false, {}, 0},
        {"nul: digits then NUL", {'5', '1', '2', 0, 9}, TakeUntilNul, true, {'5', '1', '2'}, 4},
        {"nul: NUL first", {0, '1'}, TakeUntilNul, true, {}, 1},
        {"nul: NUL missing", {'5', '1', '2', '4'}, TakeUntilNul, false, {}, 0},
        {"nul: empty", {}, TakeUntilNul, false, {}, 0},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The reader points into the case's input, which outlives it.
        ByteReader reader(c.input.data(), c.input.size());
        Bytes got;
        EXPECT_EQ(c.read(reader, &got), c.ok);
        EXPECT_EQ(got, c.yielded);
        EXPECT_EQ(reader.Offset(), c.offsetAfter);
        // Holds after success and failure alike: what was consumed and what remains add up to the
        // input, and Rest() starts at the cursor.
        EXPECT_EQ(reader.Offset() + reader.Remaining(), c.input.size());
        EXPECT_EQ(Of(reader.Rest()), Bytes(c.input.begin() + static_cast<long>(c.offsetAfter), c.input.end()));
    }
}

// Reads in sequence, as a container is cut: a failed read leaves the cursor where it was,
// so the next one starts from the same place.
TEST(ByteReaderTest, SequenceStopsAtTheFirstReadThatDoesNotFit)
{
    // A tag, the body length 4, then one element: type 1, length 1 and the value 'A'.
    const Bytes container = {0xFD, 0x04, 0x00, 0x01, 0x01, 0x00, 'A'};
    ByteReader reader(container.data(), container.size());
    uint8_t tag = 0;
    uint16_t body = 0;
    // The && fixes the order of the two reads and skips the second if the first fails.
    ASSERT_TRUE(reader.TakeByte(&tag) && reader.TakeLe16(&body));
    EXPECT_EQ(tag, 0xFD);
    EXPECT_EQ(body, 4);
    ByteReader element;
    // Hands the four body bytes to a reader of their own and moves the outer one past them, so
    // reads on the element cannot run beyond its body.
    ASSERT_TRUE(reader.TakeReader(body, &element));
    EXPECT_EQ(reader.Remaining(), 0u);
    uint8_t type = 0;
    std::span<const uint8_t> value;
    ASSERT_TRUE(element.TakeByte(&type) && element.TakeLe16Prefixed(&value));
    EXPECT_EQ(Of(value), Bytes {'A'});
    EXPECT_FALSE(element.TakeByte(&type));
    EXPECT_FALSE(element.Skip(1));
    // Skipping nothing succeeds even at the end. The offset of 4 counts from the element's own
    // start, 1 + 2 + 1 bytes, and shows that the two failed calls before it did not move the
    // cursor.
    EXPECT_TRUE(element.Skip(0));
    EXPECT_EQ(element.Offset(), 4u);
}

}  // namespace
}  // namespace zuvtest
