// The shared library exports its C interface and nothing else.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "elf_file.h"

namespace zuvtest {
namespace {

// Everything the library may ever export.
const std::set<std::string> kInterface = {
    "GetFacSignDataTblInfo", "GetFacSignDataTblIndex", "MallocSpaceForData", "VerifyCheckSignedData",
    "GetOriginalDataByFunTagAndSignType", "ReadBtAddress", "ReadBt2Address", "ReadGTAddress", "ReadSleAddress",
    "ReadWifiAddress", "ReadWifi2Address", "ReadLanMacAddress", "ReadSnNumber", "ReadDdcNumber", "ReadUdidNumber",
    "ReadBsnNumber", "ReadSignedValueNvmeOeminfo", "ReadNalNumber", "GetTestResult", "ConvertBinToString",
    "ConvertStringToBin", "HexToString", "StringToHex", "ConvertTlvStrToBin", "ParseTlvInfoToArray",
    "FreeBuffForTlvInfo", "ParseAndCheckTlvDataVaild", "CheckRsaValidity", "CheckRsaValidityByPSS",
    "CheckRsaValidityByPKCS", "FacGetRandom", "GetCurrentPlatformInfo", "IsFactoryRunningMode", "IsUpdaterMode",
    "IsWiFiOnlyProduct", "IsPgSocModemRemove", "ReadPort", "WritePort", "GetPinValFunc", "GetPreTestResultInfo",
    "SetPreTestResultInfo", "GetMultipleOeminfoID210", "SetMultipleOeminfoID210", "IsDirExist", "CreateDir",
    "ReadFile", "WriteFile", "BinarySearchValue", "HalTrimBuff", "HalOeminfoRead", "SleepMsec", "g_srcTable",
};

std::string ReadText(const char *path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names the version script makes global.
std::set<std::string> VersionScriptGlobals()
{
    std::string text = std::regex_replace(ReadText(ZUV_VERSION_SCRIPT), std::regex(R"(/\*[^*]*\*/)"), "");
    size_t global = text.find("global:");
    size_t local = text.find("local:");
    EXPECT_NE(global, std::string::npos);
    EXPECT_NE(local, std::string::npos);
    std::set<std::string> names;
    std::string body = text.substr(global + 7, local - global - 7);
    std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

std::set<std::string> ExportedNames()
{
    std::set<std::string> names;
    for (const auto &symbol : ElfFile(ZUV_LIBRARY_PATH).DynamicSymbols()) {
        if (symbol.defined && symbol.global && symbol.visible && !symbol.name.empty()) names.insert(symbol.name);
    }
    names.erase("ZUVEVUZEVIRERER_SHARED_1");  // the version node itself
    return names;
}

TEST(ExportsTest, OnlyTheInterfaceIsExported)
{
    std::set<std::string> exported = ExportedNames();
    ASSERT_FALSE(exported.empty());
    for (const auto &name : exported) EXPECT_TRUE(kInterface.count(name)) << name << " is not part of the interface";
    EXPECT_EQ(exported, VersionScriptGlobals()) << "what is exported is what the version script lists";
}

TEST(ExportsTest, EveryExportIsDeclaredInThePublicHeader)
{
    std::string header = ReadText(ZUV_PUBLIC_HEADER);
    for (const auto &name : ExportedNames()) {
        std::regex declared("ZUV_API[^;]*\\b" + name + R"(\s*[\(\[])");
        EXPECT_TRUE(std::regex_search(header, declared)) << name << " is exported but not declared with ZUV_API";
    }
}

}  // namespace
}  // namespace zuvtest
