// Writes the seed corpora of the fuzz targets: genuine records and proofs signed with the
// fuzz key by the factory's producer, and a few near misses.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "factory/command_proofs.h"
#include "factory/hex_text.h"
#include "factory/signed_records.h"
#include "fuzz_device.h"
#include "test_records.h"

namespace {

using zuvfuzz::Bytes;
using zuvtest::ToBytes;

// Makes the target's directory when needed and replaces a file of the same name, so the program
// can be run again over an existing corpus.
void Write(const std::string &target, const std::string &name, const Bytes &bytes)
{
    std::filesystem::create_directories(zuvfuzz::CorpusDir(target));
    std::ofstream(zuvfuzz::CorpusDir(target) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts the selector byte in front of the item, which follows unchanged.
Bytes Selected(uint8_t selector, const Bytes &item)
{
    Bytes out {selector};
    out.insert(out.end(), item.begin(), item.end());
    return out;
}

// One genuine record for each pairing of layout and padding, signed with the key that DeviceKey()
// gives the targets.
void RecordSeeds()
{
    using zuvfactory::Layout;
    using zuvfactory::Padding;
    struct Seed {
        const char *name;
        const char *tag;
        const char *value;
        Layout layout;
        Padding padding;
    };
    const Seed seeds[] = {
        {"fixed-pkcs1", "MACBT", "A1B2C3D4E5F6", Layout::kConstant, Padding::kPkcs1},
        {"fixed-pss", "MACBT", "0A0B0C0D0E0F", Layout::kConstant, Padding::kPss},
        {"variable-pkcs1", "TMMI", "pass:all", Layout::kVariable, Padding::kPkcs1},
        {"variable-pss", "TMMI", "fail:3", Layout::kVariable, Padding::kPss},
    };
    for (const Seed &seed : seeds) {
        zuvfactory::RecordSpec spec {seed.tag, ToBytes(seed.value)};
        spec.layout = seed.layout;
        spec.padding = seed.padding;
        Bytes record = zuvfactory::BuildRecord(zuvfuzz::DeviceKey(), zuvtest::TestHun(), spec).bytes;
        // Bit 0 stands for the variable layout and bit 1 for PSS, so the four seeds in table order
        // get 0, 2, 1 and 3.
        uint8_t selector =
            static_cast<uint8_t>((seed.layout == Layout::kVariable ? 1 : 0) | (seed.padding == Padding::kPss ? 2 : 0));
        Write("record_reader", seed.name, Selected(selector, record));
    }
}

// The first two seeds come from the producer, with values of 8 and 512 bytes; the other two are
// written by hand to sit at the edges of the format.
void TagValueSeeds()
{
    Write("tag_value", "one-digit", zuvfactory::PrefixedField(ToBytes("r4nd0m!?")));
    Write("tag_value", "three-digits", zuvfactory::PrefixedField(Bytes(512, 'a')));
    // The prefix says 99 but only 5 bytes follow the zero. The explicit length 8 keeps the text
    // from ending at that zero.
    Write("tag_value", "overrun", ToBytes(std::string("99\0short", 8)));
    // Here the count is right, 12 bytes after the zero, and only the leading 0 of "012" is
    // unusual.
    Write("tag_value", "leading-zero", ToBytes(std::string("012\0abcdefghijkl", 16)));
}

// The proofs cover kDecode and kCommandHun, the shared values from the header; changing either one
// means writing these seeds again.
void CommandSeeds()
{
    Bytes expected = zuvfactory::ExpectedValue(zuvfuzz::kDecode, zuvfuzz::kCommandHun);
    Bytes container = zuvfactory::SignedContainer(zuvfuzz::DeviceKey(), ToBytes("MMIAUTOV1"), expected);
    Write("command", "container", ToBytes(zuvfactory::HexOf(container)));
    Write("command", "container-upper", ToBytes(zuvfactory::HexOf(container, true)));
    // The RSA block on its own, with no container around it.
    Write("command", "block", ToBytes(zuvfactory::HexOf(zuvfactory::RsaBlock(zuvfuzz::DeviceKey(), expected))));
    // A container of three one-byte fields, with no signature made for it.
    const Bytes small = zuvfactory::Container({{1, {0x41}}, {2, {0x42}}, {3, {0x43}}});
    Write("command", "small-container", ToBytes(zuvfactory::HexOf(small)));
}

void HexSeeds()
{
    // Mixes packed and spaced text. Read as packed it fails at the first blank; read as spaced,
    // three characters at a time, it gives 00 F7 A0 1B 2C.
    Write("hex", "digits", ToBytes("00ff7fA0 1b 2C "));
    Bytes all(256);
    // The index is wider than a byte, as a uint8_t would wrap before reaching 256.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    Write("hex", "every-byte", all);
}

// Each seed is two leading bytes and then hex text. The leading bytes are built with an explicit
// length because the second one is zero.
void NalSeeds()
{
    Write("nal_decoder", "nal", ToBytes(std::string("\x80\x00", 2) + "4e414c"));
    // Nine digits in mixed case, so the last one has no partner.
    Write("nal_decoder", "upper-odd", ToBytes(std::string("\x40\x00", 2) + "4E414C2d3"));
    // A zero after four digits, with two more behind it. The literal is split because "\02" would
    // be read as one octal escape; the 7 counts 4 digits, the zero and 2 digits.
    Write("nal_decoder", "ended",
          ToBytes(std::string("\x80\x00", 2) + std::string("3132\0"
                                                           "2e",
                                                           7)));
}

// A little-endian 32-bit number, as the search's records hold their keys on the host.
void PutKey(Bytes *out, uint32_t key)
{
    // Shifting puts the low byte first on any host: 3 is written as 03 00 00 00.
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(key >> (8 * i)));
}

void BufferHelperSeeds()
{
    Write("buffer_helpers", "trim", ToBytes(std::string("\x00\x10\x00 a b\tc\n", 10)));
    // After these two bytes come the key 3 and three records of 8 bytes, each a key and its
    // complement. The keys ascend and 3 is the middle one, so the seed is 30 bytes long.
    Bytes search {0x03, 8};
    PutKey(&search, 3);
    for (uint32_t key : {1u, 3u, 5u}) {
        PutKey(&search, key);
        PutKey(&search, 0xFFFFFFFF - key);
    }
    Write("buffer_helpers", "search", search);
}

void NalRecordSeeds()
{
    using zuvtest::Padding;
    // Raw genuine records: byte 0 the version, bytes 1 and 2 the buffer lengths.
    const Bytes value = ToBytes("4e414c2d3132");  // "NAL-12"
    for (Padding padding : {Padding::kPkcs1, Padding::kPss}) {
        zuvtest::RecordSpec spec {"NAL", value};
        spec.layout = zuvtest::Layout::kVariable;
        spec.padding = padding;
        Bytes seed {static_cast<uint8_t>(padding == Padding::kPss ? 1 : 0), 129, 64};
        Bytes record = zuvtest::BuildRecord(zuvfuzz::DeviceKey(), zuvtest::TestHun(), spec).bytes;
        seed.insert(seed.end(), record.begin(), record.end());
        Write("nal_record", padding == Padding::kPss ? "genuine-pss" : "genuine-pkcs1", seed);
    }
    // Values the harness signs: a full 128-character text, a bad pair, a zero inside.
    std::string full("\x07\x81\x81", 3);
    // 64 pairs make the 128 characters, with lower and upper case digits alternating.
    for (int i = 0; i < 64; ++i) full += i % 2 == 0 ? "4a" : "2D";
    Write("nal_record", "sign-full", ToBytes(full));
    // The pair 5b is good hex but stands for '[', which is not a letter, digit, comma or hyphen.
    // The prefix is a separate string, since the hex escape would otherwise take in the digits
    // after it.
    Write("nal_record", "sign-bad-pair", ToBytes(std::string("\x02\x80\x80", 3) + "41425b43"));
    Write("nal_record", "sign-ended",
          ToBytes(std::string("\x03\x40\x90", 3) + std::string("3132\0"
                                                               "2e",
                                                               7)));
}

void FactoryRecordSeeds()
{
    // Steps: store a file, set, get (see the target for the encoding).
    Write("factory_records", "set-get", Bytes {2, 1, 2, 'o', 'k', 1, 1, 8, 4, 3, 3, 'p', 'a', 's', 3, 3, 9});
    // The 90 is the number of letters appended by the loop, so the two must change together. The
    // other texts here also follow their length, as 9 does before "qcresult!".
    Bytes longRecord {0, 1, 90};
    for (uint8_t i = 0; i < 90; ++i) longRecord.push_back(static_cast<uint8_t>('a' + i % 26));
    longRecord.insert(longRecord.end(), {1, 7, 8, 2, 7, 9, 'q', 'c', 'r', 'e', 's', 'u', 'l', 't', '!', 1, 7, 8});
    Write("factory_records", "long-record", longRecord);
    Write("factory_records", "short-record", Bytes {0, 0, 5, 'F', 'L', 'A', 'G', '1', 3, 0, 9, 3, 2, 9, 4, 60, 1, 'x'});
}

}  // namespace

// Sessions of the station-agent protocol: frames of a 4-byte big-endian length and a
// JSON object.
void AgentSessionSeeds()
{
    using Json = nlohmann::json;
    // The length counts the payload alone, without its own four bytes: a payload of 32 bytes
    // starts with 00 00 00 20.
    auto frame = [](const std::string &payload) {
        auto n = static_cast<uint32_t>(payload.size());
        Bytes out {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    // Frames the requests in order with ids counting from 1, and adds version 1 only where a
    // request names none, which lets bad-version keep its 2. The tail goes on the end as raw
    // bytes, without a frame.
    auto session = [&](const std::vector<Json> &requests, const std::string &tail = "") {
        Bytes out;
        int64_t id = 1;
        // Taken by value, because the list is const and the version and id are added to the copy.
        for (Json request : requests) {
            if (!request.contains("v")) request["v"] = 1;
            request["id"] = id++;
            Bytes f = frame(request.dump());
            out.insert(out.end(), f.begin(), f.end());
        }
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    Write("agent_session", "reads",
          session({{{"op", "identify"}},
                   {{"op", "read"}, {"tags", {"MACBT", "SN", "MACWLAN"}}},
                   {{"op", "stored"}, {"tags", {"MACBT", "NAL"}}},
                   {{"op", "field-get"}, {"field", "MCFLAG"}},
                   {{"op", "field-get"}, {"offset", 8}},
                   {{"op", "test-result-get"}, {"tag", "TMMI"}},
                   {{"op", "nal"}},
                   {{"op", "command-check"}, {"name", "^MMIAUTORUN"}, {"hex", "00ff"}, {"decode", "313233"}}}));
    // The last request is an ordinary read, so the session goes on after the ones before it.
    Write("agent_session", "refusals",
          session({{{"op", "stored"}, {"tags", {"NOPE"}}},
                   {{"op", "field-get"}, {"field", "NOPE"}},
                   {{"op", "test-result-get"}, {"tag", "SN"}},
                   {{"op", "read"}, {"tags", {"MACBT"}}}}));
    Write("agent_session", "unknown-op", session({{{"op", "identify"}}, {{"op", "format"}}, {{"op", "nal"}}}));
    Write("agent_session", "bad-version", session({{{"op", "nal"}, {"v", 2}}}));
    // After a whole request comes a header announcing 32 bytes with only 6 behind it. The explicit
    // length 10 is needed as the header starts with zeros.
    Write("agent_session", "cut-frame", session({{{"op", "identify"}}}, std::string("\0\0\0\x20{\"v\":1", 10)));
    Write("agent_session", "unknown-field", session({{{"op", "nal"}, {"tags", Json::array()}}, {{"op", "nal"}}}));
}

// The steps can run in any order: each writes to a corpus directory of its own, and the key is
// loaded on first use.
int main()
{
    RecordSeeds();
    TagValueSeeds();
    CommandSeeds();
    HexSeeds();
    NalSeeds();
    BufferHelperSeeds();
    NalRecordSeeds();
    FactoryRecordSeeds();
    AgentSessionSeeds();
    return 0;
}
