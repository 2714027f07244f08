// The item-210 fields and the pre-test flags as a sequence of calls on one store, against
// a plain model of it: sub-items 11 (pre-test), 14 and 32 (named fields) each hold a file
// of any length or none; a record is the file's first 64 bytes, zero-padded; a get needs
// a sub-item with data and copies one 8-byte field, a set rewrites the record whole with
// the field's bytes padded to 8. After every step the stored files must match the model.
//
// The input is a list of steps, each an opcode byte and its arguments:
//   0 sub len bytes...    store a file of len % 97 bytes in a sub-item (len 255: none)
//   1 index bufLen        GetMultipleOeminfoID210
//   2 index len bytes...  SetMultipleOeminfoID210
//   3 offset bufLen       GetPreTestResultInfo
//   4 offset len bytes... SetPreTestResultInfo
// An index or offset byte above 0xF0 stands for a large number (bad arguments).
#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "fuzz_device.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr uint32_t kItem = 210;
constexpr int32_t kPreTestSub = 11;
constexpr std::array<int32_t, 3> kSubs = {11, 14, 32};
constexpr size_t kRecordLen = 64;
constexpr size_t kFieldLen = 8;
constexpr uint8_t kUntouched = 0x5A;

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    Bytes Take(size_t n)
    {
        size_t take = n < size_ - at_ ? n : size_ - at_;
        Bytes out(data_ + at_, data_ + at_ + take);
        at_ += take;
        out.resize(n, 0);
        return out;
    }
    // Small numbers mostly, now and then one far out of range.
    uint32_t Number(uint32_t modulo)
    {
        uint8_t b = Byte();
        return b > 0xF0 ? 0xFFFFFFF0u + (b & 0x0F) : b % modulo;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct Model {
    std::map<int32_t, std::optional<Bytes>> files;

    bool HasData(int32_t sub) const
    {
        auto it = files.find(sub);
        return it != files.end() && it->second && !it->second->empty();
    }
    Bytes Record(int32_t sub) const
    {
        Bytes record(kRecordLen, 0);
        if (!HasData(sub)) return record;
        const Bytes &file = *files.at(sub);
        std::copy_n(file.begin(), std::min(file.size(), kRecordLen), record.begin());
        return record;
    }
    void Set(int32_t sub, size_t offset, const Bytes &field)
    {
        Bytes record = Record(sub);
        for (size_t i = 0; i < kFieldLen; ++i) record[offset + i] = i < field.size() ? field[i] : 0;
        files[sub] = record;
    }
};

const zuvtest::TempDevice &Store()
{
    return zuvfuzz::Device({});
}

void PutFile(int32_t sub, const std::optional<Bytes> &file)
{
    if (file) {
        Store().WriteSubItem(kItem, sub, *file);
    } else {
        Store().Remove("oeminfo/" + std::to_string(kItem) + "." + std::to_string(sub));
    }
}

int32_t FieldSub(uint32_t index)
{
    return index == 7 ? 32 : 14;
}

void GetField(Input &in, const Model &model)
{
    uint32_t index = in.Number(10);
    uint32_t bufLen = in.Byte() % 20;
    Bytes buf(bufLen, kUntouched);
    int32_t ret = GetMultipleOeminfoID210(index, buf.data(), bufLen);
    Bytes expected(bufLen, kUntouched);
    int32_t expectedRet = -1;
    if (index < 8 && bufLen >= kFieldLen && model.HasData(FieldSub(index))) {
        Bytes record = model.Record(FieldSub(index));
        std::copy_n(record.begin() + index * kFieldLen, kFieldLen, expected.begin());
        expectedRet = 0;
    }
    Require(ret == expectedRet, "item-210 get: result");
    Require(buf == expected, "item-210 get: the field's 8 bytes and nothing else");
}

void SetField(Input &in, Model &model)
{
    uint32_t index = in.Number(10);
    Bytes value = in.Take(in.Byte() % 12);
    int32_t ret = SetMultipleOeminfoID210(index, value.data(), static_cast<uint32_t>(value.size()));
    int32_t expectedRet = -1;
    if (index < 8 && !value.empty()) {
        model.Set(FieldSub(index), index * kFieldLen, value);
        expectedRet = 0;
    }
    Require(ret == expectedRet, "item-210 set: result");
}

void GetPreTest(Input &in, const Model &model)
{
    uint32_t offset = in.Number(64);
    uint32_t bufLen = in.Byte() % 20;
    Bytes buf(bufLen, kUntouched);
    int32_t ret = GetPreTestResultInfo(offset, reinterpret_cast<char *>(buf.data()), bufLen);
    Bytes expected(bufLen, kUntouched);
    int32_t expectedRet = -1;
    if (offset <= kRecordLen - kFieldLen && bufLen != 0 && model.HasData(kPreTestSub)) {
        Bytes record = model.Record(kPreTestSub);
        size_t n = 0;
        while (n < kFieldLen && record[offset + n] != 0) ++n;
        if (n < bufLen) {
            std::copy_n(record.begin() + offset, n, expected.begin());
            expected[n] = 0;
            expectedRet = 0;
        } else {
            expected[0] = 0;  // a flag that does not fit leaves an empty text
        }
    }
    Require(ret == expectedRet, "pre-test get: result");
    Require(buf == expected, "pre-test get: the flag as text and nothing else");
}

void SetPreTest(Input &in, Model &model)
{
    uint32_t offset = in.Number(64);
    Bytes flag = in.Take(in.Byte() % 12);
    int32_t ret =
        SetPreTestResultInfo(offset, reinterpret_cast<const char *>(flag.data()), static_cast<uint32_t>(flag.size()));
    int32_t expectedRet = -1;
    if (offset <= kRecordLen - kFieldLen && !flag.empty()) {
        model.Set(kPreTestSub, offset, flag);
        expectedRet = 0;
    }
    Require(ret == expectedRet, "pre-test set: result");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048) return 0;
    Model model;
    for (int32_t sub : kSubs) {
        model.files[sub] = std::nullopt;
        PutFile(sub, std::nullopt);
    }
    Input in(data, size);
    while (!in.Done()) {
        switch (in.Byte() % 5) {
            case 0: {
                int32_t sub = kSubs[in.Byte() % kSubs.size()];
                uint8_t len = in.Byte();
                std::optional<Bytes> file;
                if (len != 255) file = in.Take(len % 97);
                model.files[sub] = file;
                PutFile(sub, file);
                break;
            }
            case 1: GetField(in, model); break;
            case 2: SetField(in, model); break;
            case 3: GetPreTest(in, model); break;
            default: SetPreTest(in, model); break;
        }
        for (int32_t sub : kSubs) {
            Require(Store().ReadSubItem(kItem, sub) == model.files[sub], "stored files match the model");
        }
    }
    return 0;
}
