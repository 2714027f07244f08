// The factory tool end to end: the built program on temporary devices.
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "device.h"

namespace zuvtest {
namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs facdata with `args`, with no shell in between.
ToolRun Facdata(const std::vector<std::string> &args)
{
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {-1, "", "pipe"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        std::vector<char *> argv {const_cast<char *>(FACDATA_PATH)};
        for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::unsetenv("ZUV_LOG_FILE");
        ::execv(FACDATA_PATH, argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolRun run {-1, "", ""};
    std::array<pollfd, 2> fds {{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0 && ::poll(fds.data(), fds.size(), -1) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// The same byte made different but still of its kind: a hex digit stays a hex digit.
char Changed(char c)
{
    if (c == '0') return '1';
    if (std::isxdigit(static_cast<unsigned char>(c))) return '0';
    return static_cast<char>(c ^ 0x01);
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Plausible values for every catalogue item; CTEI shares CMEI's item and is left out.
const std::vector<std::pair<std::string, std::string>> kItems = {
    {"MACBT", "0123456789AB"},     {"MACWLAN", "0123456789AC"},   {"SN", "SN00000000000001"},
    {"UDID", std::string(64, 'U')}, {"TMMI", "PASS"},              {"RUNTEST", "PASS"},
    {"MSPES", "mspes-result"},     {"BSN", "BSN0000000000001"},  {"CAMERA_SPEC", "cam-spec-v2"},
    {"RUNBTEST", "PASS"},          {"LANMAC", "0123456789AD"},    {"NAL", "NAL-12,AB"},
    {"VBOARDID", "VB001"},         {"CMEI", "abcXYZ012345678"},   {"DDC", "0123456789012345"},
    {"MACWLAN2", "0123456789AE"},  {"MACSLE", "0123456789AF"},    {"MACBT2", "0123456789B0"},
    {"MACGT", "0123456789B1"},
};

class FacdataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new TempDir("facdatakeys");
        ToolRun run = Facdata({"keygen", "--out", keys_->path()});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    static void TearDownTestSuite() { delete keys_; }

    std::string Key() const { return keys_->Path("private.pem"); }
    std::string Device() const { return dir_.path() + "/device"; }

    void Init(const std::vector<std::string> &extra = {}, const std::string &device = "")
    {
        std::vector<std::string> args {"init", "--device", device.empty() ? Device() : device, "--pubkey",
                                       keys_->Path("public.pem"), "--hun", std::string(64, 'a') + "0102030405"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun run = Facdata(args);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    ToolRun Provision(const std::string &tag, const std::string &value, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args {"provision", "--device", Device(), "--key", Key()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tag);
        args.push_back(value);
        return Facdata(args);
    }

    static TempDir *keys_;
    TempDir dir_ {"facdatadev"};
};

TempDir *FacdataTest::keys_ = nullptr;

TEST_F(FacdataTest, KeyFilesAreMadeWithAPrivateMode)
{
    struct stat st {};
    ASSERT_EQ(::stat(Key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ToolRun again = Facdata({"keygen", "--out", keys_->path()});
    EXPECT_EQ(again.status, 1) << "an existing key is never overwritten";
}

TEST_F(FacdataTest, EveryItemProvisionedReadsBackVerifiedInBothSchemes)
{
    for (const char *version : {"1", "2"}) {
        SCOPED_TRACE(std::string("version ") + version);
        Init({"--version", version, "--force"});
        std::string list = dir_.path() + "/items.txt";
        {
            std::string text;
            for (const auto &[tag, value] : kItems) text += tag + "=" + value + "\n";
            WriteText(list, text);
        }
        ToolRun provision = Facdata({"provision", "--device", Device(), "--key", Key(), "--from", list});
        ASSERT_EQ(provision.status, 0) << provision.err;

        ToolRun all = Facdata({"read", "--device", Device(), "--all"});
        EXPECT_EQ(all.status, 0) << all.out << all.err;
        for (const auto &[tag, value] : kItems) {
            // The NAL number is stored as hex digits and reads back decoded.
            EXPECT_NE(all.out.find(tag), std::string::npos) << tag;
            ToolRun one = Facdata({"read", "--device", Device(), tag});
            EXPECT_EQ(one.status, 0) << tag << one.err;
            EXPECT_NE(one.out.find("verified  " + value), std::string::npos) << one.out;
        }
        EXPECT_NE(all.out.find("CTEI"), std::string::npos);
        EXPECT_NE(all.out.find("(the item holds CMEI)"), std::string::npos) << all.out;
        EXPECT_EQ(all.out.find("refused"), std::string::npos) << all.out;
    }
}

TEST_F(FacdataTest, TamperedRecordIsRefused)
{
    Init();
    ASSERT_EQ(Provision("MACBT", "0123456789AB").status, 0);
    std::string path = Device() + "/oeminfo/51";
    std::string record = ReadText(path);
    for (size_t at : {size_t {3}, size_t {12 + 100}, record.size() - 1}) {
        SCOPED_TRACE(at);
        std::string tampered = record;
        tampered[at] = Changed(tampered[at]);
        WriteText(path, tampered);
        ToolRun read = Facdata({"read", "--device", Device(), "MACBT"});
        EXPECT_EQ(read.status, 1);
        EXPECT_NE(read.out.find("refused"), std::string::npos);
        EXPECT_NE(read.err.find("rsa check fail"), std::string::npos) << "the library's lines reach standard error";
    }
    WriteText(path, record);
    EXPECT_EQ(Facdata({"read", "--device", Device(), "MACBT"}).status, 0);
}

TEST_F(FacdataTest, BadValuesAreRefusedAndNothingIsWritten)
{
    Init();
    struct Case {
        const char *tag;
        std::string value;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"MACBT", "0123456789ab", 1, "form"},
        {"MACBT", "0123456789A", 1, "exactly 12 bytes"},
        {"DDC", "012345678901234X", 1, "form"},
        {"CAMERA_SPEC", std::string(1000, 'c'), 1, "1 to 999"},
        {"NOSUCHTAG", "x", 2, "no catalogue item"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        ToolRun run = Provision(c.tag, c.value);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    std::string list = dir_.path() + "/items.txt";
    WriteText(list, "SN=SN00000000000001\nMACBT=bad\n");
    EXPECT_EQ(Facdata({"provision", "--device", Device(), "--key", Key(), "--from", list}).status, 1);
    ToolRun pss = Provision("SN", "SN00000000000001", {"--scheme", "pss"});
    EXPECT_EQ(pss.status, 1) << "a version-1 device checks PKCS#1 v1.5 only";
    ToolRun all = Facdata({"read", "--device", Device(), "--all"});
    EXPECT_EQ(all.out.find("verified"), std::string::npos) << "nothing was written: " << all.out;
}

TEST_F(FacdataTest, SignedCommandsAreCheckedByTheLibrary)
{
    Init();
    for (const char *name : {"^MMIAUTOV1", "^MMIAUTORUN", "^UTAPKAUTORUN"}) {
        SCOPED_TRACE(name);
        ToolRun sign = Facdata({"command", "sign", "--key", Key(), "--device", Device(), name, "a1b2c3"});
        ASSERT_EQ(sign.status, 0) << sign.err;
        std::string hex = Trim(sign.out);
        ToolRun check = Facdata({"command", "check", "--device", Device(), name, hex, "a1b2c3"});
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(Trim(check.out), "valid");
        ToolRun wrong = Facdata({"command", "check", "--device", Device(), name, hex, "a1b2c4"});
        EXPECT_EQ(wrong.status, 1);
        EXPECT_EQ(Trim(wrong.out), "invalid");
    }
}

TEST_F(FacdataTest, CommandForAnotherPlatformIsRefused)
{
    Init();
    std::string qcom = dir_.path() + "/qcom";
    Init({"--param", "ro.hardware=qcom"}, qcom);
    ToolRun sign = Facdata({"command", "sign", "--key", Key(), "--device", Device(), "^MMIAUTOV1", "0102"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    std::string hex = Trim(sign.out);
    EXPECT_EQ(Facdata({"command", "check", "--device", Device(), "^MMIAUTOV1", hex, "0102"}).status, 0);
    ToolRun other = Facdata({"command", "check", "--device", qcom, "^MMIAUTOV1", hex, "0102"});
    EXPECT_EQ(other.status, 1) << "the command word differs on a qcom device";
    ToolRun qcomSign = Facdata({"command", "sign", "--key", Key(), "--device", qcom, "^MMIAUTOV1", "0102"});
    ASSERT_EQ(qcomSign.status, 0);
    EXPECT_EQ(Facdata({"command", "check", "--device", qcom, "^MMIAUTOV1", Trim(qcomSign.out), "0102"}).status, 0);
}

TEST_F(FacdataTest, RecordsResultsAndUsage)
{
    Init();
    EXPECT_EQ(Facdata({"record", "set", "--device", Device(), "MCFLAG", "0a0b"}).status, 0);
    ToolRun get = Facdata({"record", "get", "--device", Device(), "MCFLAG", "--json"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("\"hex\":\"0a0b000000000000\""), std::string::npos) << get.out;
    EXPECT_EQ(Facdata({"record", "get", "--device", Device(), "NOSUCH"}).status, 2);

    WriteText(Device() + "/nv/192", "PASS");
    ToolRun result = Facdata({"test-result", "--device", Device(), "TMMI"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Trim(result.out), "PASS");

    ASSERT_EQ(Provision("NAL", "NAL-12,AB").status, 0);
    ToolRun nal = Facdata({"nal", "--device", Device()});
    EXPECT_EQ(nal.status, 0) << nal.err;
    EXPECT_EQ(Trim(nal.out), "NAL-12,AB");

    EXPECT_EQ(Facdata({"read", "--device", Device()}).status, 2) << "a TAG or --all";
    EXPECT_EQ(Facdata({"frobnicate"}).status, 2);
    EXPECT_EQ(Facdata({"read", "--device", dir_.path() + "/none", "SN"}).status, 2);
    ToolRun help = Facdata({"provision", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--scheme"), std::string::npos);
}

}  // namespace
}  // namespace zuvtest
