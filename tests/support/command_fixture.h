// A simulated device set up for signed factory commands: the shared test key, a 4-byte
// command hun and a platform whose command word is "MMIAUTOV1".
#pragma once

#include "command_inputs.h"
#include "fixture.h"

namespace zuvtest {

class CommandDeviceTest : public DeviceTest {
protected:
    CommandDeviceTest()
    {
        device_.SetPublicKeyPem(TestKey::Shared().PublicPem());
        device_.SetHun(kHun);
        device_.SetParameters({"ro.hardware=kirin"});
    }

    static inline const Bytes kHun = {0xA1, 0xA2, 0xA3, 0xA4};
    static inline const Bytes kDecode = {0x31, 0x32, 0x33};
};

}  // namespace zuvtest
