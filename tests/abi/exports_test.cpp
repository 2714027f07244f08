// The shared library exports its C interface and nothing else.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "elf_file.h"

namespace zuvtest {
namespace {

// Everything the library may ever export.
const std::set<std::string> kInterface = {
    "GetFacSignDataTblInfo",
    "GetFacSignDataTblIndex",
    "MallocSpaceForData",
    "VerifyCheckSignedData",
    "GetOriginalDataByFunTagAndSignType",
    "ReadBtAddress",
    "ReadBt2Address",
    "ReadGTAddress",
    "ReadSleAddress",
    "ReadWifiAddress",
    "ReadWifi2Address",
    "ReadLanMacAddress",
    "ReadSnNumber",
    "ReadDdcNumber",
    "ReadUdidNumber",
    "ReadBsnNumber",
    "ReadSignedValueNvmeOeminfo",
    "ReadNalNumber",
    "GetTestResult",
    "ConvertBinToString",
    "ConvertStringToBin",
    "HexToString",
    "StringToHex",
    "ConvertTlvStrToBin",
    "ParseTlvInfoToArray",
    "FreeBuffForTlvInfo",
    "ParseAndCheckTlvDataVaild",
    "CheckRsaValidity",
    "CheckRsaValidityByPSS",
    "CheckRsaValidityByPKCS",
    "FacGetRandom",
    "GetCurrentPlatformInfo",
    "IsFactoryRunningMode",
    "IsUpdaterMode",
    "IsWiFiOnlyProduct",
    "IsPgSocModemRemove",
    "ReadPort",
    "WritePort",
    "GetPinValFunc",
    "GetPreTestResultInfo",
    "SetPreTestResultInfo",
    "GetMultipleOeminfoID210",
    "SetMultipleOeminfoID210",
    "IsDirExist",
    "CreateDir",
    "ReadFile",
    "WriteFile",
    "BinarySearchValue",
    "HalTrimBuff",
    "HalOeminfoRead",
    "SleepMsec",
    "g_srcTable",
};

// A file that cannot be opened yields an empty string and no error here; the tests notice it
// through the names they then fail to find.
std::string ReadText(const char *path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsNameChar(char c)
{
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can
    // hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The text without its /* */ comments.
std::string WithoutComments(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            // An unclosed comment swallows the rest of the text.
            if (end == std::string::npos) break;
            i = end + 1;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// The names the version script makes global: "name;" entries between global: and local:.
std::set<std::string> VersionScriptGlobals()
{
    std::string text = WithoutComments(ReadText(ZUV_VERSION_SCRIPT));
    size_t global = text.find("global:");
    size_t local = text.find("local:");
    EXPECT_NE(global, std::string::npos);
    EXPECT_NE(local, std::string::npos);
    std::set<std::string> names;
    // 7 is the length of "global:". For "global:a;local:" the body is 9 - 0 - 7 = 2 characters,
    // "a;".
    std::string body = text.substr(global + 7, local - global - 7);
    // Each round takes the text up to the next semicolon; whatever follows the last one is
    // ignored.
    for (size_t begin = 0, semi; (semi = body.find(';', begin)) != std::string::npos; begin = semi + 1) {
        std::string entry = body.substr(begin, semi - begin);
        size_t first = entry.find_first_not_of(" \t\n");
        size_t last = entry.find_last_not_of(" \t\n");
        if (first == std::string::npos) continue;
        entry = entry.substr(first, last - first + 1);
        // A wildcard entry fails here, since '*' is not a name character. The comparison with the
        // exported names needs each one spelled out.
        EXPECT_TRUE(std::all_of(entry.begin(), entry.end(), IsNameChar)) << "odd entry: " << entry;
        names.insert(entry);
    }
    return names;
}

// True when a declaration starting with ZUV_API names `name` as a function or an array.
bool DeclaredWithApi(const std::string &header, const std::string &name)
{
    for (size_t at = header.find("ZUV_API"); at != std::string::npos; at = header.find("ZUV_API", at + 1)) {
        // A declaration runs from ZUV_API to the next semicolon, or to the end of the header when
        // there is none.
        size_t end = header.find(';', at);
        std::string declaration = header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (size_t pos = declaration.find(name); pos != std::string::npos; pos = declaration.find(name, pos + 1)) {
            // Only a whole name counts. When looking for "ReadFile", "HalReadFile(" fails on the
            // character before it and "ReadFileX(" on the one after it.
            bool startsWord = pos == 0 || !IsNameChar(declaration[pos - 1]);
            size_t next = declaration.find_first_not_of(" \t\n", pos + name.size());
            if (startsWord && next != std::string::npos && (declaration[next] == '(' || declaration[next] == '[')) {
                return true;
            }
        }
    }
    return false;
}

std::set<std::string> ExportedNames()
{
    std::set<std::string> names;
    for (const auto &symbol : ElfFile(ZUV_LIBRARY_PATH).DynamicSymbols()) {
        // Undefined symbols are the library's own imports, so they are left out along with local,
        // hidden and unnamed ones.
        if (symbol.defined && symbol.global && symbol.visible && !symbol.name.empty()) names.insert(symbol.name);
    }
    // Left in, this name would fail the interface check and the declaration check. Erasing a name
    // that is absent does nothing.
    names.erase("ZUVEVUZEVIRERER_SHARED_1");  // the version node itself
    return names;
}

TEST(ExportsTest, OnlyTheInterfaceIsExported)
{
    std::set<std::string> exported = ExportedNames();
    // Stops the test at once, because with no names the loop below would pass without checking
    // anything.
    ASSERT_FALSE(exported.empty());
    for (const auto &name : exported) EXPECT_TRUE(kInterface.count(name)) << name << " is not part of the interface";
    // The loop above accepts an export that is missing from the library; this equality works in
    // both directions, so a name listed in the script but not exported fails too.
    EXPECT_EQ(exported, VersionScriptGlobals()) << "what is exported is what the version script lists";
}

TEST(ExportsTest, EveryExportIsDeclaredInThePublicHeader)
{
    std::string header = ReadText(ZUV_PUBLIC_HEADER);
    // Works from the built library, so a name that is declared but not exported goes unnoticed
    // here.
    for (const auto &name : ExportedNames()) {
        EXPECT_TRUE(DeclaredWithApi(header, name)) << name << " is exported but not declared with ZUV_API";
    }
}

// No C++ run-time library: a device image need not carry one for this library.
TEST(ExportsTest, NeedsOnlyThePlatformAndTheCLibrary)
{
    // Names are compared whole, so a library under another file name fails until it is added. A
    // C++ run-time library is caught simply by not being listed.
    const std::set<std::string> allowed = {
        "liboeminfo_shared.so", "libnvme_shared.so", "libsecapi_shared.so", "libhilog.so", "libsec_shared.so",
        "libbegetutil.so",      "libc.so.6"};
    std::vector<std::string> needed = ElfFile(ZUV_LIBRARY_PATH).Needed();
    EXPECT_FALSE(needed.empty());
    for (const auto &name : needed) {
        // Sanitizer builds add their run-time libraries.
        if (name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0 || name.rfind("libtsan", 0) == 0) continue;
        EXPECT_TRUE(allowed.count(name)) << "the library needs " << name;
    }
}

}  // namespace
}  // namespace zuvtest
