// Whole runs of the factory tool's programs, as a factory script makes them, on a device
// laid out for a key of the benchmark's own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "factory/pem_signer.h"
#include "temp_device.h"

namespace zuvbench {

// Starts `program` with `args`, its output discarded; its process, or -1.
pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &args);

// The exit status of a started program, or -1 when it did not exit.
int WaitProgram(pid_t pid);

// Runs `program` with `args`, its output discarded; its exit status, or -1 when it could
// not be started or did not exit.
int RunProgram(const std::string &program, const std::vector<std::string> &args);

// Lays out a version-2 (PSS) device in `device` for the public key in `publicPem` with
// facdata init; whether it was.
bool InitDevice(const std::string &device, const std::string &publicPem);

// Messages of the sizes of the records of every catalogue item but CTEI: what their
// signatures are timed on.
std::vector<zuvfactory::Bytes> RecordMessages();

// A key (private.pem, public.pem), a list of every catalogue item but CTEI (which shares
// CMEI's item) and a version-2 (PSS) device laid out by facdata for the key.
struct ToolDevice {
    zuvtest::TempDir dir {"zuvbenchtool"};
    zuvfactory::PemSigner key = zuvfactory::PemSigner::Generate();
    std::string device = dir.path() + "/device";
    std::string privateKey = dir.path() + "/private.pem";
    std::string list = dir.path() + "/items.txt";
    bool ready = false;

    ToolDevice();
};

}  // namespace zuvbench
