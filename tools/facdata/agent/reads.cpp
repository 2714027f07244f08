// What the agent reads for the station: who the device is, and its signed items through
// the library.
#include <cstring>

#include "agent/handlers.h"
#include "catalogue_rules.h"
#include "device.h"
#include "items.h"
#include "secapi_shared.h"
#include "wire/read_results.h"
#include "zuvevuzevirerer_shared.h"

#ifndef FACDATA_VERSION
#define FACDATA_VERSION "unknown"
#endif

namespace facdata::agent {
namespace {

constexpr size_t kMaxTags = 64;

wire::Json PlatformAnswers()
{
    return {{"qcomPlatform", GetCurrentPlatformInfo() == 1},
            {"factoryRunMode", IsFactoryRunningMode() == 1},
            {"updaterMode", IsUpdaterMode() == 1},
            {"wifiOnlyProduct", IsWiFiOnlyProduct() == 1},
            {"socModemRemoved", IsPgSocModemRemove() == 1}};
}

}  // namespace

wire::Json Identify(Session &session, wire::Fields &fields)
{
    fields.Done();
    int32_t version = LsaIsVersion();
    wire::Json answer = {{"protocol", wire::kProtocol},
                         {"agent", FACDATA_VERSION},
                         {"library", LibraryVersion()},
                         {"serviceVersion", version},
                         {"catalogue", DeviceScheme() == Padding::kPss ? "pss" : "pkcs1"},
                         {"hun", wire::Hex(DeviceHun32())},
                         {"commandHunLength", LsaGetHunLength()},
                         {"commandHun", nullptr},
                         {"platform", PlatformAnswers()},
                         {"recovery", session.recovery()}};
    if (LsaGetHunLength() != 0) answer["commandHun"] = wire::Hex(DeviceCommandHun());
    return answer;
}

wire::Json ReadItems(Session &, wire::Fields &fields)
{
    std::vector<std::string> tags = fields.Texts("tags", 1, kMaxTags, 32);
    fields.Done();
    const Rows rows = Catalogue();
    wire::Json items = wire::Json::array();
    for (const std::string &tag : tags) items.push_back(wire::ReadResultJson(ReadSigned(RowOf(rows, tag))));
    return {{"items", items}};
}

}  // namespace facdata::agent
