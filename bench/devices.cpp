/*
 * Builds the benchmarks' simulated devices on first request and hands out references that stay
 * valid until the process exits. A signed device gets its security files, version and parameters,
 * then five signed items, of which only MACBT is also kept in memory for the bare checks. The
 * command device keeps each hex text beside the raw bytes it was made from. Building a device does
 * not select it: a benchmark that calls the platform services passes it to Use first.
 */
#include "devices.h"

#include <cstdlib>

namespace zuvbench {
namespace {

using zuvfactory::BuildRecord;
using zuvfactory::Layout;
using zuvfactory::Padding;
using zuvfactory::RecordSpec;
using zuvtest::TestKey;
using zuvtest::ToBytes;

constexpr int32_t kPkcs1Version = 1;
constexpr int32_t kPssVersion = 2;

// The message is built again from the same tag, value, hun and random as the record, and the
// signature is cut out at the offset the record reports, so it stays in stored form.
StoredItem Store(const zuvtest::TempDevice &device, uint32_t mainId, const RecordSpec &spec)
{
    zuvfactory::SignedRecord record = BuildRecord(TestKey::Shared(), zuvtest::TestHun(), spec);
    device.WriteItem(mainId, record.bytes);
    auto at = record.bytes.begin() + static_cast<std::ptrdiff_t>(record.signature.offset);
    return StoredItem {mainId, zuvfactory::SignedString(spec.funcTag, spec.value, zuvtest::TestHun(), spec.random),
                       Bytes(at, at + static_cast<std::ptrdiff_t>(record.signature.size))};
}

// The items the readers under test ask for, signed with `padding`.
void Provision(SignedDevice &target, int32_t version, Padding padding)
{
    const zuvtest::TempDevice &device = target.device;
    zuvtest::ProvisionSecurity(device, TestKey::Shared(), zuvtest::TestHun());
    device.SetVersion(version);
    device.SetParameters({"ro.hardware=generic"});
    // Captures only the padding, so one device's items all share a scheme.
    auto spec = [padding](std::string tag, Bytes value, Layout layout = Layout::kConstant) {
        RecordSpec s {std::move(tag), std::move(value)};
        s.padding = padding;
        s.layout = layout;
        return s;
    };
    target.macBt = Store(device, 51, spec("MACBT", ToBytes("A1B2C3D4E5F6")));
    Store(device, 52, spec("MACWLAN", ToBytes("0A1B2C3D4E5F")));
    Store(device, 15, spec("SN", ToBytes("SN0123456789ABCD")));
    // The cached-read benchmark takes a leading 'U' as its sign of a filled cache, so the two must
    // change together.
    Store(device, 155, spec("UDID", Bytes(64, 'U')));
    // The NAL number is stored as hex text of its characters.
    Store(device, 162, spec("NAL", ToBytes("4e414c2d3132332c414243"), Layout::kVariable));
}

}  // namespace

// Both variables are process-wide and overwritten, so the last call wins. Call it before a
// benchmark's threads start, since setenv can race with getenv.
void Use(const zuvtest::TempDevice &device)
{
    ::setenv("ZUV_DEVICE_DIR", device.dir().c_str(), 1);
    const char *log = std::getenv("ZUV_BENCH_LOG");
    ::setenv("ZUV_LOG_FILE", log != nullptr ? log : "/dev/null", 1);
}

SignedDevice &Pkcs1Device()
{
    // Destroyed at exit, which removes its directory.
    static SignedDevice device;
    // The comma expression gives the void call a value, so that static initialization runs it once
    // even when several threads arrive together.
    static const bool provisioned = (Provision(device, kPkcs1Version, Padding::kPkcs1), true);
    (void)provisioned;
    return device;
}

SignedDevice &PssDevice()
{
    static SignedDevice device;
    static const bool provisioned = (Provision(device, kPssVersion, Padding::kPss), true);
    (void)provisioned;
    return device;
}

CommandDevice &CommandsDevice()
{
    static CommandDevice device;
    static const bool provisioned = [](CommandDevice *d) {
        const TestKey &key = TestKey::Shared();
        Bytes hun = {0xA1, 0xA2, 0xA3, 0xA4};
        d->device.SetPublicKeyPem(key.PublicPem());
        d->device.SetHun(hun);
        d->device.SetParameters({"ro.hardware=generic"});
        d->decode = {0x31, 0x32, 0x33};
        // Both commands carry this one value, derived from decode and hun, so changing either
        // input means building both texts again.
        Bytes expected = zuvfactory::ExpectedValue(d->decode, hun);

        Bytes word = ToBytes("MMIAUTOV1");
        Bytes container = zuvfactory::SignedContainer(key, word, expected);
        d->v1Text = zuvfactory::HexOf(container);
        d->v1Signed = zuvfactory::ContainerSignedData(word, expected);
        // The signature is the container's last element.
        d->v1Signature.assign(container.end() - 256, container.end());

        d->runBlock = zuvfactory::RsaBlock(key, expected);
        d->runText = zuvfactory::HexOf(d->runBlock);
        return true;
    }(&device);
    (void)provisioned;
    return device;
}

}  // namespace zuvbench
