// The usual test set-up: a fresh simulated device, captured logs, no faults, zero counts.
#pragma once

#include <gtest/gtest.h>

#include "temp_device.h"
#include "log_capture.h"
#include "zuvsim_control.h"

namespace zuvtest {

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest()
    {
        ZuvSimClearFaults();
        ZuvSimClearServiceVersion();
        ZuvSimResetCounts();
    }
    ~DeviceTest() override
    {
        ZuvSimClearFaults();
        ZuvSimClearServiceVersion();
    }

    TempDevice device_;
    LogCapture logs_;
};

}  // namespace zuvtest
