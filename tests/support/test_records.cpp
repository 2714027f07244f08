/*
 * Makes the fixed test hun and writes a key's public half and a hun into the device.
 */
#include "test_records.h"

namespace zuvtest {

Bytes TestHun()
{
    Bytes hun(32);
    for (size_t i = 0; i < hun.size(); ++i) hun[i] = static_cast<uint8_t>(0xA0 + i);
    return hun;
}

void ProvisionSecurity(const TempDevice &device, const TestKey &key, const Bytes &hun)
{
    device.SetPublicKeyPem(key.PublicPem());
    device.SetHun(hun);
}

}  // namespace zuvtest
