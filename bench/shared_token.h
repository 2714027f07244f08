// One SoftHSM2 token behind one p11-kit server for the whole benchmark run: the token's
// own signatures and the stations' runs that share its socket are timed on the same one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "p11kit_server.h"
#include "temp_device.h"

namespace zuvbench {

inline constexpr const char *kTokenPin = "4321";
inline constexpr const char *kTokenKeyUri = "pkcs11:token=factory;object=fackey";

// The token, its server (P11_KIT_SERVER_ADDRESS and SOFTHSM2_CONF set for this process and
// the runs it starts), the PIN file, the token key's public half and a list of every
// catalogue item; `missing` says what is not installed, `failed` what went wrong.
struct SharedToken {
    zuvtest::TempDir dir {"zuvbenchtoken"};
    std::string missing = zuvtest::MissingForSharedToken();
    std::string failed;
    std::optional<zuvtest::P11KitServer> server;
    std::string list = dir.Path("items.txt");
    std::string pin = dir.Path("pin");
    std::string publicPem = dir.Path("pub.pem");

    SharedToken();

    // Why the benchmark cannot run, or false.
    bool Unready(benchmark::State &state) const;
    // The options of a facdata run that signs with the token through the socket.
    std::vector<std::string> KeyOptions() const;
};

// The run's one token, made on first use.
SharedToken &Token();

}  // namespace zuvbench
