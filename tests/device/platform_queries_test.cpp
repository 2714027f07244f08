/*
 * Checks the yes-or-no queries about the device: parameters compared with a fixed text,
 * device-tree properties read from files, and an updater program that must be executable. Most
 * tests set up the simulated device, call a query, then compare its result and the exact log
 * lines. Variants that take a path are pointed at temporary files; the exported queries, whose
 * paths are fixed, are compared with those variants or with a direct access call at the end. A
 * source that cannot be read counts as no.
 */
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device/platform_queries.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using PlatformQueryTest = DeviceTest;

const std::string kE = "E ZuvAvuzaraZezudo: ";
const std::string kI = "I ZuvAvuzaraZezudo: ";

TEST_F(PlatformQueryTest, ParameterQueriesMatchWholeTexts)
{
    struct Case {
        const char *line;  // null: the parameter is not set
        int32_t qcom;
        // The value as the log shows it: an unset parameter appears as NULL, an empty one as
        // nothing.
        const char *read;
    };
    // Only the exact text counts: another case, a trailing blank or a longer word starting with
    // "qcom" all give 0.
    for (const Case &c : {Case {"ro.hardware=qcom", 1, "qcom"}, Case {"ro.hardware=QCOM", 0, "QCOM"},
                          Case {"ro.hardware=qcom ", 0, "qcom "}, Case {"ro.hardware=qcom2", 0, "qcom2"},
                          Case {"ro.hardware=", 0, ""}, Case {nullptr, 0, "NULL"}}) {
        SCOPED_TRACE(c.read);
        // The list replaces the earlier one, so the null row really leaves ro.hardware unset
        // although the row before it set it.
        device_.SetParameters(c.line ? std::vector<std::string> {c.line} : std::vector<std::string> {});
        EXPECT_EQ(GetCurrentPlatformInfo(), c.qcom);
        // Lines() also empties the log; otherwise the second row would still see the first row's
        // line.
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kI + "CheckPropValue: ro.hardware : " + c.read});
    }

    device_.SetParameters({"const.runmode=factory", "ro.hardware=qcom"});
    EXPECT_EQ(IsFactoryRunningMode(), 1);
    // CheckPropValue gives 0 for a match and -1 otherwise, the reverse sense of the 1 and 0 of the
    // queries built on it. Its log line shows the value read, so a mismatch logs the same text as
    // a match.
    EXPECT_EQ(zuv::CheckPropValue("const.runmode", "factory"), 0);
    EXPECT_EQ(zuv::CheckPropValue("const.runmode", "Factory"), -1);
    device_.SetParameters({"const.runmode=normal"});
    EXPECT_EQ(IsFactoryRunningMode(), 0);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {kI + "CheckPropValue: const.runmode : factory",
                                                        kI + "CheckPropValue: const.runmode : factory",
                                                        kI + "CheckPropValue: const.runmode : factory",
                                                        kI + "CheckPropValue: const.runmode : normal"}));
}

TEST_F(PlatformQueryTest, LongestParameterValueIsComparedWhole)
{
    // 91 characters and a terminator make 92 bytes. One character more is reported as a failed
    // read, not compared in shortened form.
    const std::string longest(91, 'v');
    device_.SetParameters({"p=" + longest, "q=" + longest + "v"});
    EXPECT_EQ(zuv::CheckPropValue("p", longest.c_str()), 0);
    // This text is 90 characters long; a comparison that stopped at the shorter length would
    // accept it.
    EXPECT_EQ(zuv::CheckPropValue("p", longest.substr(1).c_str()), -1);
    logs_.Take();
    EXPECT_EQ(zuv::CheckPropValue("q", (longest + "v").c_str()), -1) << "92 characters do not fit";
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + "get property: q failed."});
}

TEST_F(PlatformQueryTest, UnreadableParameterIsNo)
{
    // Both parameters hold the value that means yes, so the zeros below can come only from the
    // failing read.
    device_.SetParameters({"ro.hardware=qcom", "const.runmode=factory"});
    ZuvSimFailCall(ZUV_SIM_GET_PARAMETER, -1, 0, -1);
    EXPECT_EQ(GetCurrentPlatformInfo(), 0);
    EXPECT_EQ(IsFactoryRunningMode(), 0);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {kE + "get property: ro.hardware failed.",
                                                        kE + "get property: const.runmode failed."}));
}

TEST_F(PlatformQueryTest, DeviceTreeProperties)
{
    using Query = int32_t (*)(const char *);
    struct Case {
        Query query;
        const char *name;
        Bytes content;
        int32_t result;
        std::string line;  // empty: none
    };
    const std::string wifi = kE + "IsWiFiOnlyProduct: wifionly product.";
    const std::string soc = kE + "IsPgSocModemRemove: soc spec is ap_pad or pc.";
    // fgets returns null at the end of an empty file without that being an error, so errno is 0
    // and its text is "Success".
    const std::string wifiEmpty = kE + "IsWiFiOnlyProduct: fgets fail, Success.";
    const std::string socEmpty = kE + "IsPgSocModemRemove: fgets fail, Success.";
    const Query wifiOnly = zuv::IsWiFiOnlyProductAt;
    const Query socSpec = zuv::IsPgSocModemRemoveAt;
    // The content must match whole, with or without a closing NUL; a line feed spoils the match.
    // The "long" row has 31 filler characters before "pc": a reader that took 31 at a time and
    // went on would find exactly "pc" in its second piece.
    const Case cases[] = {
        {wifiOnly, "1", ToBytes("1"), 1, wifi},
        {wifiOnly, "1 NUL", {'1', 0}, 1, wifi},
        {wifiOnly, "1 LF", ToBytes("1\n"), 0, ""},
        {wifiOnly, "0", {'0', 0}, 0, ""},
        {wifiOnly, "11", ToBytes("11"), 0, ""},
        {wifiOnly, "empty", {}, 0, wifiEmpty},
        {socSpec, "ap_pad", {'a', 'p', '_', 'p', 'a', 'd', 0}, 1, soc},
        {socSpec, "pc", ToBytes("pc"), 1, soc},
        {socSpec, "pc LF", ToBytes("pc\n"), 0, ""},
        {socSpec, "ap_pad_x", ToBytes("ap_pad_x"), 0, ""},
        {socSpec, "PC", ToBytes("PC"), 0, ""},
        {socSpec, "phone", ToBytes("phone"), 0, ""},
        {socSpec, "long", ToBytes(std::string(31, 'x') + "pc"), 0, ""},
        {socSpec, "empty", {}, 0, socEmpty},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device_.WriteFile("dt/property", c.content);
        EXPECT_EQ(c.query(device_.Path("dt/property").c_str()), c.result);
        EXPECT_EQ(logs_.Lines(), c.line.empty() ? std::vector<std::string> {} : std::vector<std::string> {c.line});
    }
    // Unlike an empty property, a missing one fails at fopen; the answer is still 0, with its own
    // log line.
    const std::string missing = device_.Path("dt/missing");
    EXPECT_EQ(zuv::IsWiFiOnlyProductAt(missing.c_str()), 0);
    EXPECT_EQ(zuv::IsPgSocModemRemoveAt(missing.c_str()), 0);
    const std::string noFile = " fopen fail, No such file or directory.";
    EXPECT_EQ(logs_.Lines(),
              (std::vector<std::string> {kE + "IsWiFiOnlyProduct:" + noFile, kE + "IsPgSocModemRemove:" + noFile}));
}

TEST_F(PlatformQueryTest, UpdaterMustBeExecutable)
{
    device_.WriteFile("bin/updater", ToBytes("#!/bin/sh\n"));
    const std::string updater = device_.Path("bin/updater");
    ASSERT_EQ(::chmod(updater.c_str(), 0755), 0);
    EXPECT_EQ(zuv::IsUpdaterModeAt(updater.c_str()), 1);
    // Only the mode changes between the two calls, so the execute permission alone turns the
    // answer from 1 to 0.
    ASSERT_EQ(::chmod(updater.c_str(), 0644), 0);
    EXPECT_EQ(zuv::IsUpdaterModeAt(updater.c_str()), 0);
    EXPECT_EQ(zuv::IsUpdaterModeAt(device_.Path("bin/missing").c_str()), 0);
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(PlatformQueryTest, ExportedQueriesReadTheDevicePaths)
{
    // The fixed paths belong to the machine running the test, so the expected answers are worked
    // out there rather than written down.
    EXPECT_EQ(IsUpdaterMode(), ::access("/bin/updater", X_OK) == 0 ? 1 : 0);
    EXPECT_EQ(IsWiFiOnlyProduct(), zuv::IsWiFiOnlyProductAt("/proc/device-tree/singleap_wifionly/is_wifionly"));
    EXPECT_EQ(IsPgSocModemRemove(), zuv::IsPgSocModemRemoveAt("/proc/device-tree/soc_spec/soc_spec_set"));
    std::vector<std::string> lines = logs_.Lines();
    ASSERT_EQ(lines.size() % 2, 0u) << "each query and its reference leave the same lines";
    // A query and its reference run next to each other and log alike, so equal lines sit in pairs.
    // Without the device-tree files there are four: two for the Wi-Fi query, then two for the
    // modem query.
    for (size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]);
}

}  // namespace
}  // namespace zuvtest
