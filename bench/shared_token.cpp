/*
 * Builds the token, its server and the files the runs need in one constructor pass, where each
 * step relies on the one before. It stops at the first failure and keeps the reason as text, which
 * Unready later turns into a skipped benchmark.
 */
#include "shared_token.h"

#include <cstdlib>

#include "catalogue_values.h"
#include "tool_runs.h"

namespace zuvbench {

SharedToken::SharedToken()
{
    if (!missing.empty()) return;
    failed = zuvtest::MakeSoftHsmToken(dir.path(), kTokenPin);
    if (!failed.empty()) return;
    // The signers made here and the stations' runs take both from the environment.
    ::setenv("SOFTHSM2_CONF", dir.Path("softhsm2.conf").c_str(), 1);
    server.emplace(dir.Path("token.sock"), dir.Path("softhsm2.conf"), zuvtest::SoftHsmModule(), dir.Path("server.log"));
    if (!server->Start()) {
        failed = "p11-kit server did not start";
        return;
    }
    ::setenv("P11_KIT_SERVER_ADDRESS", server->Address().c_str(), 1);
    zuvtest::WriteText(pin, std::string(kTokenPin) + "\n", 0600);
    std::string text;
    for (const auto &[tag, value] : zuvtest::kItems) text += tag + " = " + value + "\n";
    zuvtest::WriteText(list, text);
    // Runs last because the client module finds the server through the address set above. It also
    // shows that the socket works before anything is timed.
    if (RunProgram(FACDATA_PATH, {"getpub", "--key", kTokenKeyUri, "--pkcs11-module", zuvtest::kClientModule, "--out",
                                  publicPem}) != 0) {
        failed = "getpub through the socket failed";
    }
}

bool SharedToken::Unready(benchmark::State &state) const
{
    if (!missing.empty()) {
        state.SkipWithError(("skipped: needs the packages" + missing).c_str());
    } else if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
    }
    return !missing.empty() || !failed.empty();
}

std::vector<std::string> SharedToken::KeyOptions() const
{
    return {"--key", kTokenKeyUri, "--pkcs11-module", zuvtest::kClientModule, "--pin-file", pin};
}

SharedToken &Token()
{
    // Built on the first call, so a run that never asks for the token starts no server.
    static SharedToken token;
    return token;
}

}  // namespace zuvbench
