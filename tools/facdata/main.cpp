// facdata: provision, read, sign and check on a simulated device.
// Exit status: 0 success, 1 refused or failed, 2 bad usage.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "crypto.h"
#include "device.h"
#include "items.h"
#include "records.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

bool g_json = false;

bool Printable(const Bytes &bytes)
{
    for (uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

// A value as a person reads it: its text when it is printable, else its hex.
std::string Shown(const Bytes &value)
{
    return Printable(value) ? std::string(value.begin(), value.end()) : "hex:" + HexOf(value);
}

void PrintValue(const std::string &key, const Bytes &value)
{
    if (g_json) {
        nlohmann::json out = {{key, Printable(value) ? nlohmann::json(std::string(value.begin(), value.end()))
                                                     : nlohmann::json(nullptr)},
                              {"hex", HexOf(value)}};
        std::cout << out.dump() << "\n";
    } else {
        std::cout << Shown(value) << "\n";
    }
}

Scheme ParseScheme(const std::string &name)
{
    if (name == "pkcs1") return Scheme::kPkcs1;
    if (name == "pss") return Scheme::kPss;
    throw UsageError {"the scheme is pkcs1 or pss"};
}

std::vector<std::pair<std::string, std::string>> ReadItemsFile(const std::string &path)
{
    std::ifstream in(path);
    if (!in) throw UsageError {"cannot read " + path};
    std::vector<std::pair<std::string, std::string>> items;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) throw UsageError {path + ": a line is TAG=VALUE: " + line};
        items.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return items;
}

// Rows that share one OEM-info item: only one of them can be stored at a time.
bool SharesItem(const FacSignDataItem &a, const FacSignDataItem &b)
{
    return &a != &b && a.mainId == b.mainId && a.subId == b.subId;
}

void CheckNoSharedItems(const std::vector<std::pair<std::string, std::string>> &items)
{
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
            const FacSignDataItem &a = RowOf(items[i].first);
            const FacSignDataItem &b = RowOf(items[j].first);
            if (&a == &b || SharesItem(a, b)) {
                throw UsageError {items[i].first + " and " + items[j].first + " are stored in the same OEM-info item " +
                                  std::to_string(a.mainId) + ": provision one of them"};
            }
        }
    }
}

int RunRead(const std::optional<std::string> &tag, bool all)
{
    if (all == tag.has_value()) throw UsageError {"read takes a TAG or --all"};
    std::vector<const FacSignDataItem *> rows = all ? Catalogue() : std::vector {&RowOf(*tag)};
    std::vector<ReadResult> results;
    for (const FacSignDataItem *row : rows) results.push_back(ReadSigned(*row));

    // A refused row whose item holds a verified record of another tag is simply not stored.
    std::map<std::string, std::string> heldBy;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (results[i].status != ReadStatus::kRefused) continue;
        for (size_t j = 0; j < rows.size(); ++j) {
            if (SharesItem(*rows[i], *rows[j]) && results[j].status == ReadStatus::kVerified) {
                results[i].status = ReadStatus::kAbsent;
                heldBy[results[i].tag] = results[j].tag;
            }
        }
    }

    bool refused = false;
    nlohmann::json json = nlohmann::json::array();
    for (const ReadResult &result : results) {
        refused = refused || result.status == ReadStatus::kRefused;
        if (g_json) {
            nlohmann::json row = {{"tag", result.tag}, {"status", StatusName(result.status)}};
            if (result.status == ReadStatus::kVerified) {
                row["value"] = Printable(result.value) ? nlohmann::json(std::string(result.value.begin(), result.value.end()))
                                                       : nlohmann::json(nullptr);
                row["hex"] = HexOf(result.value);
            }
            if (heldBy.count(result.tag)) row["heldBy"] = heldBy[result.tag];
            json.push_back(row);
            continue;
        }
        std::printf("%-12s %-9s", result.tag.c_str(), StatusName(result.status));
        if (result.status == ReadStatus::kVerified) std::printf(" %s", Shown(result.value).c_str());
        if (heldBy.count(result.tag)) std::printf(" (the item holds %s)", heldBy[result.tag].c_str());
        std::printf("\n");
    }
    if (g_json) std::cout << (all ? json.dump(2) : json[0].dump()) << "\n";
    if (refused) return kExitRefused;
    return all || results[0].status == ReadStatus::kVerified ? 0 : kExitRefused;
}

void PrintPlatform()
{
    const std::pair<const char *, int> answers[] = {
        {"qcomPlatform", GetCurrentPlatformInfo()}, {"factoryRunMode", IsFactoryRunningMode()},
        {"updaterMode", IsUpdaterMode()},           {"wifiOnlyProduct", IsWiFiOnlyProduct()},
        {"socModemRemoved", IsPgSocModemRemove()},
    };
    nlohmann::json json;
    for (const auto &[name, answer] : answers) {
        if (g_json) {
            json[name] = answer == 1;
        } else {
            std::printf("%-16s %s\n", name, answer == 1 ? "yes" : "no");
        }
    }
    if (g_json) std::cout << json.dump() << "\n";
}

int Main(int argc, char **argv)
{
    CLI::App app {"facdata: provision, read, sign and check factory data on a simulated device"};
    app.require_subcommand(1);
    app.fallthrough();
    app.add_flag("--json", g_json, "print results as JSON");

    std::string device;
    std::string keyPath;
    std::string out;
    auto addDevice = [&](CLI::App *sub) {
        sub->add_option("--device", device, "the simulated device directory")->required();
    };

    auto *keygen = app.add_subcommand("keygen", "make a new RSA-2048 key pair (private.pem, public.pem)");
    keygen->add_option("--out", out, "directory for the key files")->required();

    InitOptions init;
    std::string hunHex;
    uint32_t hunLength = 0;
    auto *initCmd = app.add_subcommand("init", "lay out a new simulated device");
    initCmd->add_option("--device", init.dir, "the device directory to create")->required();
    initCmd->add_option("--pubkey", init.publicKeyPath, "the device's public key (PEM)")->required()->check(CLI::ExistingFile);
    initCmd->add_option("--version", init.version, "the security service's version (2: PSS catalogue)");
    auto *hunOpt = initCmd->add_option("--hun", hunHex, "the hun in hex, at least 32 bytes (default: random)");
    auto *hunLenOpt = initCmd->add_option("--hun-length", hunLength, "hun length reported for commands (default 4)");
    initCmd->add_option("--param", init.parameters, "a system parameter name=value (repeatable)");
    initCmd->add_flag("--force", init.force, "lay out a device that already exists anew");

    std::string schemeName;
    std::string fromFile;
    std::vector<std::string> tagValue;
    auto *provision = app.add_subcommand("provision", "sign and store catalogue items");
    addDevice(provision);
    provision->add_option("--key", keyPath, "the factory private key (PEM)")->required()->check(CLI::ExistingFile);
    provision->add_option("--scheme", schemeName, "pkcs1 or pss (default: what the device checks)");
    provision->add_option("--from", fromFile, "a file of TAG=VALUE lines")->check(CLI::ExistingFile);
    provision->add_option("item", tagValue, "TAG VALUE")->expected(0, 2);

    std::optional<std::string> readTag;
    bool readAll = false;
    auto *read = app.add_subcommand("read", "read items through the library");
    addDevice(read);
    read->add_option("tag", readTag, "the item's tag");
    read->add_flag("--all", readAll, "every catalogue item");

    auto *command = app.add_subcommand("command", "signed factory commands");
    command->require_subcommand(1);
    std::string name;
    std::string decodeHex;
    std::string commandHex;
    auto *sign = command->add_subcommand("sign", "print the hex text of a signed command");
    sign->add_option("--key", keyPath, "the factory private key (PEM)")->required()->check(CLI::ExistingFile);
    addDevice(sign);
    sign->add_option("name", name, "^MMIAUTOV1, ^MMIAUTORUN or ^UTAPKAUTORUN")->required();
    sign->add_option("decode", decodeHex, "the decode value in hex, 1 to 8 bytes")->required();
    auto *check = command->add_subcommand("check", "check a command with the library; exit 0 only when valid");
    addDevice(check);
    check->add_option("name", name, "the command name")->required();
    check->add_option("hex", commandHex, "the command's hex text")->required();
    check->add_option("decode", decodeHex, "the decode value in hex")->required();

    auto *record = app.add_subcommand("record", "item-210 fields and pre-test flags");
    record->require_subcommand(1);
    std::optional<std::string> field;
    std::optional<uint32_t> offset;
    std::string valueHex;
    auto *recordGet = record->add_subcommand("get", "print a field (by name) or a pre-test flag (--offset)");
    addDevice(recordGet);
    recordGet->add_option("field", field, "BTLV, MCFLAG, BOOT_SPEED_OPT, PM_ST, NC_BTLV_TH, RTSA_TIMES, RTSA_RESULT, QC_RESULT");
    recordGet->add_option("--offset", offset, "byte offset of a pre-test flag");
    auto *recordSet = record->add_subcommand("set", "write a field or a pre-test flag, 1 to 8 bytes in hex");
    addDevice(recordSet);
    recordSet->add_option("--offset", offset, "byte offset of a pre-test flag");
    std::vector<std::string> setArgs;
    recordSet->add_option("args", setArgs, "[FIELD] HEX")->expected(1, 2);

    std::string tag;
    auto *testResult = app.add_subcommand("test-result", "print a raw factory test result");
    addDevice(testResult);
    testResult->add_option("tag", tag, "TMMI, RUNTEST, MSPES, RUNBTEST or VBOARDID")->required();

    auto *nal = app.add_subcommand("nal", "print the NAL number");
    addDevice(nal);
    auto *platform = app.add_subcommand("platform", "print the platform and run-mode answers");
    addDevice(platform);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "facdata: " << e.what() << "\nRun with --help for usage.\n";
        return kExitUsage;
    }

    if (keygen->parsed()) {
        PrivateKey::Generate().Save(out);
        std::cout << out << "/private.pem " << out << "/public.pem\n";
        return 0;
    }
    if (initCmd->parsed()) {
        if (hunOpt->count() > 0) init.hun = BytesOfHex(hunHex);
        if (hunLenOpt->count() > 0) init.hunLength = hunLength;
        InitDevice(init);
        return 0;
    }
    UseDevice(device);
    if (provision->parsed()) {
        std::vector<std::pair<std::string, std::string>> items;
        if (!fromFile.empty()) items = ReadItemsFile(fromFile);
        if (tagValue.size() == 2) items.emplace_back(tagValue[0], tagValue[1]);
        if (tagValue.size() == 1) throw UsageError {"provision takes TAG VALUE"};
        if (items.empty()) throw UsageError {"nothing to provision: give TAG VALUE or --from FILE"};
        CheckNoSharedItems(items);
        Scheme scheme = schemeName.empty() ? DeviceScheme() : ParseScheme(schemeName);
        Provision(PrivateKey::Load(keyPath), scheme, items);
        std::cout << "provisioned " << items.size() << " item(s)\n";
        return 0;
    }
    if (read->parsed()) return RunRead(readTag, readAll);
    if (sign->parsed()) {
        std::cout << SignCommand(PrivateKey::Load(keyPath), name, BytesOfHex(decodeHex)) << "\n";
        return 0;
    }
    if (check->parsed()) {
        bool valid = CheckCommand(name, commandHex, BytesOfHex(decodeHex));
        if (g_json) {
            std::cout << nlohmann::json {{"valid", valid}}.dump() << "\n";
        } else {
            std::cout << (valid ? "valid" : "invalid") << "\n";
        }
        return valid ? 0 : kExitRefused;
    }
    if (recordGet->parsed()) {
        if (field.has_value() == offset.has_value()) throw UsageError {"record get takes a FIELD or --offset"};
        PrintValue("value", field ? GetField(*field) : GetPreTestFlag(*offset));
        return 0;
    }
    if (recordSet->parsed()) {
        bool byName = setArgs.size() == 2;
        if (byName == offset.has_value()) throw UsageError {"record set takes FIELD HEX or --offset N HEX"};
        Bytes value = BytesOfHex(setArgs.back());
        if (byName) {
            SetField(setArgs[0], value);
        } else {
            SetPreTestFlag(*offset, value);
        }
        return 0;
    }
    if (testResult->parsed()) {
        PrintValue("value", TestResult(tag));
        return 0;
    }
    if (nal->parsed()) {
        std::string number = NalNumber();
        PrintValue("nal", Bytes(number.begin(), number.end()));
        return 0;
    }
    if (platform->parsed()) {
        PrintPlatform();
        return 0;
    }
    return kExitUsage;
}

}  // namespace
}  // namespace facdata

int main(int argc, char **argv)
{
    try {
        return facdata::Main(argc, argv);
    } catch (const facdata::UsageError &e) {
        std::cerr << "facdata: " << e.message << "\n";
        return facdata::kExitUsage;
    } catch (const facdata::Failure &e) {
        std::cerr << "facdata: " << e.message << "\n";
        return facdata::kExitRefused;
    } catch (const zuvfactory::Error &e) {
        std::cerr << "facdata: " << e.what() << "\n";
        return facdata::kExitRefused;
    }
}
