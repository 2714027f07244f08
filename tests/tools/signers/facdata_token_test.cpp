// Factory keys that facdata never holds: a key in a SoftHSM2 token made in a temporary
// folder, and a signing helper around the openssl program. The device's library reads
// and checks everything they sign.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "catalogue_values.h"
#include "temp_device.h"
#include "facdata/signers/key_io.h"
#include "facdata/signers/signers.h"
#include "factory/command_proofs.h"
#include "program_run.h"
#include "token_files.h"

namespace zuvtest {
namespace {

using zuvfactory::Padding;

// The token is initialised with this as its user PIN, and the PIN file in root_ holds it too. It
// has to differ from the 1111 written to wrong-pin, and the "?pin-value=4321" refusal below spells
// it out as text, so a change here needs one there.
constexpr const char *kPin = "4321";
// The environment of every run of the tool starts without these.
const std::vector<std::string> kUnset = {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_PASSPHRASE", "FACDATA_PKCS11_PIN",
                                         "PKCS11_MODULE_PATH"};

// A signing helper around openssl pkeyutl for the key `key`; it insists on being told
// which public key it signs for.
std::string HelperScript(const std::string &key)
{
    // The data to sign arrives on standard input, since pkeyutl is given no -in. exec replaces the
    // shell, so openssl's output and exit status become the helper's own. The two sha256 branches
    // pass -rawin, which makes openssl hash the message itself; the raw branch leaves it out, so
    // its input is padded as it stands with no digest. The key path sits between single quotes and
    // so must not contain one.
    return "#!/bin/sh\n"
           "[ \"$#\" -eq 2 ] && [ -r \"$2\" ] || { echo \"usage: $0 ALGORITHM PUBKEY_FILE\" >&2; exit 2; }\n"
           "case \"$1\" in\n"
           "rsa2048-sha256-pss) exec openssl pkeyutl -sign -inkey '" +
           key +
           "' -rawin -digest sha256 "
           "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt rsa_mgf1_md:sha256 ;;\n"
           "rsa2048-sha256-pkcs1) exec openssl pkeyutl -sign -inkey '" +
           key +
           "' -rawin -digest sha256 ;;\n"
           "rsa2048-pkcs1-raw) exec openssl pkeyutl -sign -inkey '" +
           key +
           "' -pkeyopt rsa_padding_mode:pkcs1 ;;\n"
           "*) echo \"unknown algorithm $1\" >&2; exit 2 ;;\n"
           "esac\n";
}

// What every test here shares: key files, a SoftHSM2 token with a generated key
// ("fackey"), a stranger's key, an EC key and an imported copy of a PEM key ("imported").
class KeyHolderTest : public ::testing::Test {
protected:
    // Googletest runs this once for TokenTest and once more for SigningHelperTest, which inherits
    // it. Each run makes a new root folder with new keys and points the three static strings at
    // fresh objects, because the teardown of the suite before has deleted the old ones.
    static void SetUpTestSuite()
    {
        root_ = new std::string(MakeTempDir("facdatatoken"));
        module_ = new std::string(SoftHsmModule());
        missing_ = new std::string;
        // Each missing package is added with a space before it, so the skip message can append the
        // string directly: without openssl and SoftHSM2 it holds " openssl softhsm2" and reads
        // "needs the packages openssl softhsm2".
        if (!InPath("openssl")) *missing_ += " openssl";
        if (!InPath("softhsm2-util") || module_->empty()) *missing_ += " softhsm2";
        if (!InPath("pkcs11-tool")) *missing_ += " opensc";
        // The engine is a library that OpenSSL loads from its engines folder, not a program on the
        // PATH, so it is looked for as a readable file there.
        if (::access((EnginesDir() + "/pkcs11.so").c_str(), R_OK) != 0) *missing_ += " libengine-pkcs11-openssl";

        // The PEM keys and the suppression file are made before the check for missing packages,
        // because the signing helper tests use them without a token. Tool reads root_ and module_,
        // so both strings have to be set by this point.
        ASSERT_EQ(Tool({"keygen", "--out", *root_ + "/pem"}).status, 0);
        ASSERT_EQ(Tool({"keygen", "--out", *root_ + "/other"}).status, 0);
        WriteText(*root_ + "/engine-leaks.supp", kEngineLeaks);
        // Leaving here is not a failure: the token is simply not made, and SetUp then skips the
        // tests whose NeedsToken is true.
        if (!missing_->empty()) return;

        // The tokens folder, the configuration that names it and SOFTHSM2_CONF come before the
        // first softhsm2-util or pkcs11-tool call, since SoftHSM2 finds its store through them and
        // would otherwise use the configuration of the machine.
        std::filesystem::create_directories(*root_ + "/tokens");
        WriteText(*root_ + "/softhsm2.conf",
                  "directories.tokendir = " + *root_ + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // The tool's runs get it through their environment; the signers made in this
        // process read it from here.
        ::setenv("SOFTHSM2_CONF", (*root_ + "/softhsm2.conf").c_str(), 1);
        // The mode 0600 matters: the tool warns about a PIN file that its group or others may
        // read, and tests that compare standard error would then see an extra line.
        WriteText(*root_ + "/pin", std::string(kPin) + "\n", 0600);
        WriteText(*root_ + "/wrong-pin", "1111\n", 0600);

        // --free takes a slot that holds no token yet, so no slot number has to be known. The
        // label "factory" is what Uri and the pkcs11-tool calls below select the token by.
        Setup({"softhsm2-util", "--init-token", "--free", "--label", "factory", "--pin", kPin, "--so-pin", "87654321"});
        std::vector<std::string> p11 {"pkcs11-tool", "--module", *module_, "--token-label",
                                      "factory",     "--login",  "--pin",  kPin};
        // Copies the common options and adds the arguments of one call, so p11 itself stays
        // unchanged and later calls do not gather the arguments of earlier ones.
        auto with = [&p11](std::vector<std::string> more) {
            std::vector<std::string> args = p11;
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        // Each key pair gets an id of its own, shared by its private and public object. The
        // stranger's key is as well formed as fackey, so a refusal of it rests on whose key it is
        // and not on its type.
        Setup(with({"--keypairgen", "--key-type", "rsa:2048", "--label", "fackey", "--id", "01"}));
        Setup(with({"--keypairgen", "--key-type", "rsa:2048", "--label", "stranger", "--id", "02"}));
        Setup(with({"--keypairgen", "--key-type", "EC:prime256v1", "--label", "eckey", "--id", "04"}));
        std::string pem = *root_ + "/pem/private.pem";
        // The PEM key is turned into DER, private and public half apart, because they are stored
        // as two objects. Both get the label "imported" and the id 03, so one URI leads to either
        // half: getpub reads the public one without a PIN, signing uses the private one after
        // login.
        Setup({"openssl", "pkey", "-in", pem, "-outform", "DER", "-out", *root_ + "/imported.der"});
        Setup({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", *root_ + "/imported-pub.der"});
        Setup(with(
            {"--write-object", *root_ + "/imported.der", "--type", "privkey", "--label", "imported", "--id", "03"}));
        Setup(with(
            {"--write-object", *root_ + "/imported-pub.der", "--type", "pubkey", "--label", "imported", "--id", "03"}));
        // The DER copy of the private key has done its work once the token holds the key; the PEM
        // file stays, for the tests that compare the two.
        std::filesystem::remove(*root_ + "/imported.der");
    }

    // Runs one preparing program and records a failure with the program's name and its output. An
    // ASSERT returns from the function it stands in, so a failure here ends this call and not
    // SetUpTestSuite.
    static void Setup(const std::vector<std::string> &argv)
    {
        ProgramRun run = RunProgram(argv);
        ASSERT_EQ(run.status, 0) << argv[0] << ": " << run.out << run.err;
    }

    // The folder goes first, because its path is read from root_. After the deletes the static
    // pointers hold no valid object until the next SetUpTestSuite sets them again.
    static void TearDownTestSuite()
    {
        RemoveTree(*root_);
        delete root_;
        delete module_;
        delete missing_;
        ::unsetenv("SOFTHSM2_CONF");
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, before dir_ is made. Googletest still calls
        // TearDown after a skip, which is why that one tests dir_ for being empty before it
        // removes the tree.
        if (NeedsToken() && !missing_->empty()) {
            GTEST_SKIP() << "needs the packages" << *missing_
                         << " (scripts/install-deps.sh installs softhsm2, libengine-pkcs11-openssl and opensc)";
        }
        dir_ = MakeTempDir("facdatatokendev");
    }
    void TearDown() override
    {
        if (!dir_.empty()) RemoveTree(dir_);
    }
    // Asked by SetUp to decide whether missing packages skip the test; SigningHelperTest answers
    // false, as its keys are PEM files.
    virtual bool NeedsToken() const { return true; }

    // facdata with the token's configuration and module in its environment.
    static ProgramRun Tool(std::vector<std::string> args, std::vector<std::string> env = {}, bool module = true)
    {
        args.insert(args.begin(), FACDATA_PATH);
        env.push_back("SOFTHSM2_CONF=" + *root_ + "/softhsm2.conf");
        // With `module` false the variable is absent altogether, since kUnset names it as well. A
        // test can then show that --pkcs11-module alone is enough to find the module.
        if (module) env.push_back("PKCS11_MODULE_PATH=" + *module_);
        // Whole stacks, so that the suppressions see the engine's calls.
        env.push_back("LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=" + *root_ + "/engine-leaks.supp");
        return RunProgram(args, env, "", kUnset);
    }

    static std::string Uri(const std::string &object) { return "pkcs11:token=factory;object=" + object; }
    static std::string Pin() { return *root_ + "/pin"; }
    static std::string PemKey(const char *name = "pem") { return *root_ + "/" + name + "/private.pem"; }
    static std::string PemPublic(const char *name = "pem") { return *root_ + "/" + name + "/public.pem"; }
    // The path lies in the test's own folder, so what one test writes to its device is not seen by
    // the next.
    std::string Device() const { return dir_ + "/device"; }

    // A device of `version` (2: PSS) that trusts `publicKey`.
    void Init(const std::string &publicKey, const char *version = "2")
    {
        // --force lets a test call this again on the same path, as ProvisionsEveryItem does when
        // it goes from version 1 to version 2.
        ProgramRun run = Tool({"init", "--force", "--device", Device(), "--pubkey", publicKey, "--service-version",
                               version, "--hun", std::string(64, 'a') + "0102030405"});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // Provisions every catalogue item with the key options `key`, in both schemes, and
    // checks that the library reads each back verified in that scheme.
    void ProvisionsEveryItem(const std::string &publicKey, const std::vector<std::string> &key,
                             const std::vector<std::string> &env = {})
    {
        // The list has one "tag = value" line for each catalogue item and does not depend on the
        // version, so it is written once and read by both rounds.
        std::string list = dir_ + "/items.txt";
        std::string text;
        for (const auto &[tag, value] : kItems) text += tag + " = " + value + "\n";
        WriteText(list, text);
        // The order counts: version 2 comes last, so the device is left at version 2, trusting
        // `publicKey` and holding the items. Callers go on to use that device, for instance with
        // SignsEveryCommand, without another Init.
        for (const char *version : {"1", "2"}) {
            SCOPED_TRACE(std::string("version ") + version);
            Init(publicKey, version);
            std::vector<std::string> args {"provision", "--json", "--device", Device(), "--from", list};
            args.insert(args.end(), key.begin(), key.end());
            ProgramRun provision = Tool(args, env);
            ASSERT_EQ(provision.status, 0) << provision.out << provision.err;
            ProgramRun read = Tool({"read", "--json", "--all", "--device", Device()});
            ASSERT_EQ(read.status, 0) << read.out << read.err;
            // Keyed by tag, so the order in which the tool lists the items does not matter. A tag
            // missing from the output yields a null row, whose fields equal none of the expected
            // values, and so the test fails with that tag named.
            std::map<std::string, nlohmann::json> rows;
            nlohmann::json doc = nlohmann::json::parse(read.out);
            for (const auto &row : doc["items"]) rows[row["tag"].get<std::string>()] = row;
            for (const auto &[tag, value] : kItems) {
                EXPECT_EQ(rows[tag]["status"], "verified") << tag;
                EXPECT_EQ(rows[tag]["value"], value) << tag;
                EXPECT_EQ(rows[tag]["scheme"], std::string(version) == "2" ? "pss" : "pkcs1") << tag;
            }
        }
    }

    // Signs all three commands with `key` for the device and has the library check them.
    void SignsEveryCommand(const std::vector<std::string> &key, const std::vector<std::string> &env = {})
    {
        for (const zuvfactory::CommandKind &command : zuvfactory::kCommands) {
            const std::string name(command.name);
            SCOPED_TRACE(name);
            std::vector<std::string> args {"command", "sign", "--device", Device()};
            // The key options go between the device and the command's name, so callers can hand
            // over a list of any length, including one with helper arguments.
            args.insert(args.end(), key.begin(), key.end());
            args.insert(args.end(), {name, "a1b2c3"});
            ProgramRun sign = Tool(args, env);
            ASSERT_EQ(sign.status, 0) << sign.err;
            EXPECT_EQ(Tool({"command", "check", "--device", Device(), name, Trim(sign.out), "a1b2c3"}).status, 0);
            // The same signature is checked again with the last digit of the argument changed,
            // a1b2c4 for a1b2c3. Exit status 1 shows that the signature is bound to its argument
            // and that the check before it did not pass by accepting everything.
            EXPECT_EQ(Tool({"command", "check", "--device", Device(), name, Trim(sign.out), "a1b2c4"}).status, 1);
        }
    }

    static std::string *root_;
    static std::string *module_;
    static std::string *missing_;
    std::string dir_;
};

std::string *KeyHolderTest::root_ = nullptr;
std::string *KeyHolderTest::module_ = nullptr;
std::string *KeyHolderTest::missing_ = nullptr;

using TokenTest = KeyHolderTest;

// The device is set up from the public key that getpub read off the token, so the whole path from
// reading the key to checking the signatures rests on the token's own pair.
TEST_F(TokenTest, KeyMadeOnTheTokenProvisionsEveryItemAndSignsEveryCommand)
{
    // The public half needs no PIN; the key check of provision compares it with the device's.
    ProgramRun pub = Tool({"getpub", "--json", "--key", Uri("fackey"), "--out", dir_ + "/pub.pem"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    ProvisionsEveryItem(dir_ + "/pub.pem", {"--key", Uri("fackey"), "--pin-file", Pin()});

    // Each source of the PIN and of the module.
    const struct {
        // One row is one way to supply PIN and module: a PIN file with the module from the
        // environment, the PIN from the environment, and a pin-source in the URI with the module
        // as an option. In the last row moduleFromEnvironment is false, so Tool leaves
        // PKCS11_MODULE_PATH out and the option has to do the work.
        std::vector<std::string> key;
        std::vector<std::string> env;
        bool moduleFromEnvironment;
    } sources[] = {
        {{"--key", Uri("fackey"), "--pin-file", Pin()}, {}, true},
        {{"--key", Uri("fackey")}, {std::string("FACDATA_PKCS11_PIN=") + kPin}, true},
        {{"--key", Uri("fackey") + "?pin-source=file:" + Pin(), "--pkcs11-module", *module_}, {}, false},
    };
    for (const auto &source : sources) {
        SCOPED_TRACE(source.key[1]);
        for (const char *name : {"^MMIAUTOV1", "^MMIAUTORUN"}) {
            std::vector<std::string> args {"command", "sign", "--device", Device()};
            args.insert(args.end(), source.key.begin(), source.key.end());
            args.insert(args.end(), {name, "a1b2c3"});
            ProgramRun sign = Tool(args, source.env, source.moduleFromEnvironment);
            ASSERT_EQ(sign.status, 0) << sign.err;
            EXPECT_EQ(Tool({"command", "check", "--device", Device(), name, Trim(sign.out), "a1b2c3"}).status, 0)
                << name;
        }
    }
    SignsEveryCommand({"--key", Uri("fackey"), "--pin-file", Pin()});
}

TEST_F(TokenTest, ImportedKeySignsByteForByteAsItsPemFile)
{
    // Neither call is given a PIN or passphrase. Equal fingerprints show first that both names
    // lead to the same key, so that a difference in the signatures below could not come from
    // different keys.
    ProgramRun fromToken = Tool({"getpub", "--json", "--key", Uri("imported")});
    ProgramRun fromFile = Tool({"getpub", "--json", "--key", PemKey()});
    ASSERT_EQ(fromToken.status, 0) << fromToken.err;
    EXPECT_EQ(nlohmann::json::parse(fromToken.out)["fingerprint"], nlohmann::json::parse(fromFile.out)["fingerprint"]);
    // PKCS#1 v1.5 signature padding has no random part, so the same key and input give the same
    // bytes and the two outputs can be compared as text. PSS draws a random salt, which is why
    // this test leaves it out. --hun takes the place of a device, so none is set up.
    for (const char *name : {"^MMIAUTORUN", "^UTAPKAUTORUN"}) {
        ProgramRun token = Tool({"command", "sign", "--key", Uri("imported"), "--pin-file", Pin(), "--hun",
                                 "0405060708", name, "01020304"});
        ProgramRun file = Tool({"command", "sign", "--key", PemKey(), "--hun", "0405060708", name, "01020304"});
        ASSERT_EQ(token.status, 0) << token.err;
        EXPECT_EQ(token.out, file.out) << name;
    }
    // The SHA-256 PKCS#1 v1.5 signature of an item is the same bytes too.
    auto token = facdata::OpenTokenSigner(
        {Uri("imported"), kPin, *module_, facdata::kDefaultTokenTimeout, FACDATA_PATH}, facdata::KeyUse::kSign);
    // These signers run inside the test process. The token one therefore depends on the
    // SOFTHSM2_CONF set by SetUpTestSuite, not on the environment that Tool builds for its runs.
    auto file = facdata::OpenSigner({PemKey(), "", "", "", "", {}, 60});
    facdata::Bytes message {'S', 'N', '0', '1'};
    EXPECT_EQ(token->Sign(message, Padding::kPkcs1), file->Sign(message, Padding::kPkcs1));
}

TEST_F(TokenTest, TokenFailuresAreRefusedWithTheDeviceUnchanged)
{
    // One item is provisioned successfully before the snapshot, so the refusals are tried on a
    // device that already holds a value which a partial write could replace.
    ASSERT_EQ(Tool({"getpub", "--key", Uri("fackey"), "--out", dir_ + "/pub.pem"}).status, 0);
    Init(dir_ + "/pub.pem");
    ASSERT_EQ(
        Tool({"provision", "--device", Device(), "--key", Uri("fackey"), "--pin-file", Pin(), "SN", "SN0000000000000A"})
            .status,
        0);
    const auto before = Snapshot(Device());
    const struct {
        std::string uri;
        std::vector<std::string> extra;
        // In these rows 2 stands for options refused as such: a PIN written in the URI, a
        // passphrase for a token, a timeout out of range. A PIN, key or module that turns out not
        // to serve gives 1.
        int status;
        const char *says;
    } refusals[] = {
        {Uri("fackey"), {"--pin-file", *root_ + "/wrong-pin"}, 1, "the token refused the PIN"},
        {Uri("fackey"), {}, 1, "the token's PIN is needed"},
        {Uri("nokey"), {"--pin-file", Pin()}, 1, "no token and private key match"},
        {"pkcs11:token=elsewhere;object=fackey", {"--pin-file", Pin()}, 1, "no token and private key match"},
        {Uri("stranger"), {"--pin-file", Pin()}, 1, "the key is not this device's"},
        {Uri("eckey"), {"--pin-file", Pin()}, 1, "is an EC-256 key; an RSA-2048 key is needed"},
        {Uri("fackey"), {"--pin-file", Pin(), "--pkcs11-module", dir_ + "/missing.so"}, 1, "missing.so cannot be read"},
        {Uri("fackey") + "?pin-value=4321", {}, 2, "--pin-file FILE, FACDATA_PKCS11_PIN or pin-source"},
        {Uri("fackey"), {"--pin-file", Pin(), "--passphrase-file", Pin()}, 2, "a token takes --pin-file"},
        {Uri("fackey"), {"--pin-file", Pin(), "--token-timeout", "0"}, 2, "--token-timeout: Value 0 not in range"},
        {Uri("fackey"), {"--pin-file", Pin(), "--token-timeout", "3601"}, 2, "--token-timeout: Value 3601 not in"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.uri + " " + refusal.says);
        std::vector<std::string> args {"provision", "--json", "--device", Device(), "--key", refusal.uri};
        args.insert(args.end(), refusal.extra.begin(), refusal.extra.end());
        // Two items are asked for, an SN that differs from the stored one and a MACBT not
        // provisioned before, so writing either of them would show up in the snapshot.
        args.insert(args.end(), {"SN", "SN0000000000000B", "MACBT", "0123456789AB"});
        ProgramRun run = Tool(args);
        EXPECT_EQ(run.status, refusal.status) << run.out << run.err;
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is no object, and the assertion then prints what the tool wrote.
        nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << run.out;
        EXPECT_NE(doc["error"].get<std::string>().find(refusal.says), std::string::npos) << doc["error"];
        EXPECT_EQ(Snapshot(Device()), before);
    }
    // The bounds of --token-timeout themselves are taken.
    for (const char *edge : {"1", "3600"}) {
        SCOPED_TRACE(std::string("--token-timeout ") + edge);
        // --replace is needed in spirit with the setup above: SN was provisioned at the start of
        // this test and gets a new value here.
        ProgramRun run = Tool({"provision", "--replace", "--device", Device(), "--key", Uri("fackey"), "--pin-file",
                               Pin(), "--token-timeout", edge, "SN", "SN0000000000000C"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
}

// An empty PIN is never sent to the token (nor the module loaded for it); a PIN file that
// group or others may read is named in a warning.
TEST_F(TokenTest, EmptyPinsAreRefusedAndOpenPinFilesWarnedOf)
{
    ASSERT_EQ(Tool({"getpub", "--key", Uri("fackey"), "--out", dir_ + "/pub.pem"}).status, 0);
    Init(dir_ + "/pub.pem");
    // A lone newline counts as an empty PIN, since the line end is not part of the PIN.
    WriteText(dir_ + "/empty-pin", "\n", 0600);
    const struct {
        std::string uri;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        // The second row pairs the empty PIN with a module path that does not exist. The message
        // is still the one about the PIN, which shows that the PIN is looked at before the module.
        const char *says;
    } empties[] = {
        {Uri("fackey"), {"--pin-file", dir_ + "/empty-pin"}, {}, "empty-pin holds an empty PIN"},
        {Uri("fackey"),
         {"--pin-file", dir_ + "/empty-pin", "--pkcs11-module", dir_ + "/missing.so"},
         {},
         "empty-pin holds an empty PIN"},
        {Uri("fackey"), {}, {"FACDATA_PKCS11_PIN="}, "FACDATA_PKCS11_PIN is set to an empty PIN"},
        {Uri("fackey") + "?pin-source=file:" + dir_ + "/empty-pin", {}, {}, "empty-pin holds an empty PIN"},
    };
    for (const auto &empty : empties) {
        SCOPED_TRACE(empty.says);
        std::vector<std::string> args {"command", "sign", "--device", Device(), "--key", empty.uri};
        args.insert(args.end(), empty.extra.begin(), empty.extra.end());
        args.insert(args.end(), {"^MMIAUTORUN", "a1b2c3"});
        ProgramRun run = Tool(args, empty.env);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(empty.says), std::string::npos) << run.err;
    }

    for (mode_t mode : {0644, 0640, 0600}) {
        SCOPED_TRACE(mode);
        // The file name carries the mode as a decimal number, 0644 giving "pin-420", while the
        // warning shows it in octal. That merely keeps the three files apart.
        std::string pin = dir_ + "/pin-" + std::to_string(mode);
        WriteText(pin, std::string(kPin) + "\n", mode);
        ProgramRun run = Tool({"command", "sign", "--device", Device(), "--key", Uri("fackey"), "--pin-file", pin,
                               "^MMIAUTORUN", "a1b2c3"});
        EXPECT_EQ(run.status, 0) << run.err;
        // Four octal digits and the closing zero take five of the eight bytes.
        char shown[8];
        std::snprintf(shown, sizeof(shown), "%04o", static_cast<unsigned>(mode));
        // Readable by others is tested first, so 0644 is reported as "others" although its group
        // may read the file as well; 0640 is reported as "its group".
        std::string warning = "facdata: warning: the PIN file " + pin + " is readable by " +
                              ((mode & S_IROTH) != 0 ? "others" : "its group") + " (mode " + shown + ")\n";
        // The whole of standard error is compared, so an additional line fails the test, and with
        // mode 0600 nothing at all may be printed.
        EXPECT_EQ(run.err, mode == 0600 ? "" : warning);
    }
}

// The engine's own lines ("Login failed") stay off standard error: the tool's one error
// line carries the token's reason.
TEST_F(TokenTest, OneErrorLineCarriesTheTokensReason)
{
    const struct {
        std::string uri;
        std::string pin;
        const char *reason;
    } cases[] = {
        {Uri("fackey"), *root_ + "/wrong-pin", "PIN incorrect"},
        {Uri("nokey"), Pin(), "object not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        ProgramRun run = Tool(
            {"command", "sign", "--hun", "0405060708", "--key", c.uri, "--pin-file", c.pin, "^MMIAUTORUN", "a1b2c3"});
        EXPECT_EQ(run.status, 1);
        // Under LeakSanitizer its report of the suppressed engine leaks follows.
        std::string own = run.err.substr(0, run.err.find("-----"));
        EXPECT_EQ(own.rfind("facdata: ", 0), 0u) << run.err;
        // The first newline has to be the last character, which together with the prefix check
        // above means exactly one line, and a complete one.
        EXPECT_EQ(own.find('\n'), own.size() - 1) << run.err;
        EXPECT_NE(own.find(c.reason), std::string::npos) << run.err;
    }
}

// A token label that no slot shows is tried again, since a token not yet seen looks the
// same: one short line a try, and the run ends naming the tokens the module does show.
TEST_F(TokenTest, AMistypedTokenLabelNamesTheTokensShown)
{
    // The label is misspelt on purpose, "factroy" for "factory", while the object's name is right,
    // so the token is what cannot be found.
    ProgramRun run = Tool({"getpub", "--key", "pkcs11:token=factroy;object=fackey"});
    EXPECT_EQ(run.status, 1);
    std::istringstream lines(run.err.substr(0, run.err.find("-----")));
    std::vector<std::string> warnings;
    std::string last;
    // Sorts the lines into warnings and the rest. `last` ends up as the final non-empty line that
    // is no warning, which is the error the run ends with.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("facdata: warning: ", 0) == 0) {
            warnings.push_back(line);
        } else if (!line.empty()) {
            last = line;
        }
    }
    ASSERT_FALSE(warnings.empty()) << run.err;
    for (const std::string &warning : warnings) {
        EXPECT_LT(warning.size(), 160u) << warning;
        EXPECT_NE(warning.find("no initialised token of that label"), std::string::npos) << warning;
    }
    // The final try ends in the error and not in a warning, so the count is one above the number
    // of warnings: two warnings go with "(tried 3 times)".
    EXPECT_NE(last.find("(tried " + std::to_string(warnings.size() + 1) + " times)"), std::string::npos) << last;
    EXPECT_NE(last.find(" shows the token(s) \"factory\""), std::string::npos) << last;
}

TEST_F(TokenTest, TokenSignerServesSeveralThreads)
{
    // One signer is shared by the four threads with no lock around it here, so its calls overlap
    // as they would in a program that signs in parallel.
    auto signer = facdata::OpenTokenSigner({Uri("fackey"), kPin, *module_, facdata::kDefaultTokenTimeout, FACDATA_PATH},
                                           facdata::KeyUse::kSign);
    std::vector<std::thread> threads;
    // One counter per thread, each written by its own thread and read after the joins, so the
    // counters need no lock.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, because the loop changes it while the threads run. The rest is
        // captured by reference and outlives them, as the threads are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // The message starts with the thread and round numbers, so no two are alike, and a
                // result handed to the wrong thread would not verify.
                facdata::Bytes message {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
                facdata::Bytes pss = signer->Sign(message, Padding::kPss);
                facdata::Bytes block = signer->PrivateEncrypt(message);
                // Adds 1 when both the PSS signature and the raw block are right for this message;
                // five rounds make the expected 5 per thread.
                good[t] += facdata::SignatureValid(signer->PublicPem(), message, Padding::kPss, 32, pss) &&
                           facdata::BlockOpensTo(signer->PublicPem(), block, message);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(good, std::vector<int>(4, 5));
}

// Runs on the PEM keys of the shared fixture. The tool is given the public half through --key and
// asks a helper script for the signature.
class SigningHelperTest : public KeyHolderTest {
protected:
    bool NeedsToken() const override { return false; }

    void SetUp() override
    {
        // The base class comes first because it makes dir_, into which Helper writes. A skip on
        // the next line leaves that folder to TearDown.
        KeyHolderTest::SetUp();
        if (!InPath("openssl")) GTEST_SKIP() << "needs the openssl program";
    }

    // A helper script in the test's folder.
    std::string Helper(const std::string &name, const std::string &text) const
    {
        std::string path = dir_ + "/" + name;
        // The script is started as a program, so it needs its execute bits.
        WriteText(path, text, 0755);
        return path;
    }
};

TEST_F(SigningHelperTest, HelperAroundOpensslProvisionsAndSigns)
{
    std::string helper = Helper("sign.sh", HelperScript(PemKey()));
    // The private key's path stands in the script alone. This call leaves a version 2 device that
    // trusts the same public key, which SignsEveryCommand then uses.
    ProvisionsEveryItem(PemPublic(), {"--key", PemPublic(), "--signing-helper", helper});
    SignsEveryCommand({"--key", PemPublic(), "--signing-helper", helper});
}

TEST_F(SigningHelperTest, BadHelpersRefuseTheWholeBatch)
{
    Init(PemPublic());
    const auto before = Snapshot(Device());
    // Each row breaks a different step: the helper fails, signs with another key, prints too
    // little, or does not exist. The stranger's signature has the right length and form, so it can
    // be caught only by verifying it against the public key.
    const struct {
        const char *name;
        std::string script;
        const char *says;
    } helpers[] = {
        {"fails.sh", "#!/bin/sh\necho 'signing server unreachable' >&2\nexit 1\n",
         "failed with exit status 1: signing server unreachable"},
        {"stranger.sh", HelperScript(PemKey("other")), "does not accept"},
        {"short.sh", "#!/bin/sh\nhead -c 100 /dev/zero\n", "printed 100 bytes, not a 256-byte signature"},
        {"absent.sh", "", "cannot run the signing helper"},
    };
    for (const auto &bad : helpers) {
        SCOPED_TRACE(bad.name);
        std::string helper = dir_ + "/" + bad.name;
        // An empty script means that no file is written, so the path handed to the tool leads
        // nowhere.
        if (!bad.script.empty()) Helper(bad.name, bad.script);
        ProgramRun provision = Tool({"provision", "--json", "--device", Device(), "--key", PemPublic(),
                                     "--signing-helper", helper, "SN", "SN0000000000000B", "MACBT", "0123456789AB"});
        EXPECT_EQ(provision.status, 1);
        nlohmann::json doc = nlohmann::json::parse(provision.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << provision.out;
        EXPECT_NE(doc["error"].get<std::string>().find(bad.says), std::string::npos) << doc["error"];
        EXPECT_EQ(Snapshot(Device()), before);

        ProgramRun sign = Tool({"command", "sign", "--device", Device(), "--key", PemPublic(), "--signing-helper",
                                helper, "^MMIAUTORUN", "a1b2c3"});
        EXPECT_EQ(sign.status, 1);
        // A refused signature leaves standard output empty, so a script that captures it does not
        // take half a result for a command.
        EXPECT_EQ(sign.out, "");
    }
}

// Whether a process has ended (or only waits for whoever adopted it to reap it).
bool Ended(const std::string &pidFile)
{
    std::string pid = Trim(ReadText(pidFile));
    // If the helper recorded no process id, nothing can be said about its child, and that counts
    // as not ended.
    if (pid.empty()) return false;
    // Up to 300 looks, 10 ms apart, give the process about three seconds to go away.
    for (int tries = 0; tries < 300; ++tries) {
        std::string stat = ReadText("/proc/" + pid + "/stat");
        // The stat line reads like "123 (sleep) Z 1 ...". A program's name may itself contain a
        // parenthesis, so the last one is searched for; the letter after it is the state, and Z is
        // a process that has ended but is not yet reaped.
        size_t name = stat.rfind(')');
        if (stat.empty() || (name != std::string::npos && stat.compare(name, 3, ") Z") == 0)) return true;
        ::usleep(10000);
    }
    return false;
}

// Helpers that start children of their own: the group goes with the helper, the
// signature is taken when the helper ends even though a child still holds its output,
// and output past a signature's length is not read on.
TEST_F(SigningHelperTest, TheHelpersProcessGroupEndsWithItAndItsOutputIsBounded)
{
    Init(PemPublic());
    std::string good = Helper("sign.sh", HelperScript(PemKey()));
    // The child's 300 s sleep outlasts both timeouts. hangs.sh has to be stopped after 1 s. In
    // leaves-a-child.sh the sleep inherits standard output and keeps it open after the signature
    // is printed, so a tool that waited for the end of the output would run into its 100 s limit
    // and fail.
    const struct {
        const char *name;
        std::string script;
        const char *timeout;
        const char *says;  // nullptr: it signs
    } helpers[] = {
        {"hangs.sh", "#!/bin/sh\nsleep 300 &\necho $! > \"$0.pid\"\necho 'waiting for the server' >&2\nsleep 300\n",
         "1", "did not end within 1 s; waiting for the server"},
        {"leaves-a-child.sh", "#!/bin/sh\nsleep 300 &\necho $! > \"$0.pid\"\nexec '" + good + "' \"$@\"\n", "100",
         nullptr},
        {"floods.sh", "#!/bin/sh\nhead -c 10000000 /dev/zero\n", "100", "printed more than 256 bytes"},
    };
    for (const auto &helper : helpers) {
        SCOPED_TRACE(helper.name);
        std::string path = Helper(helper.name, helper.script);
        ProgramRun run =
            Tool({"provision", "--json", "--device", Device(), "--key", PemPublic(), "--signing-helper", path,
                  "--signing-helper-timeout", helper.timeout, "--replace", "SN", "SN0000000000000B"});
        nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << run.out << run.err;
        if (helper.says == nullptr) {
            EXPECT_EQ(run.status, 0) << doc;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(doc["error"].get<std::string>().find(helper.says), std::string::npos) << doc["error"];
        }
        // Two of the scripts write their child's process id to their own path plus ".pid";
        // floods.sh starts no background child and is passed over.
        if (helper.script.find("$0.pid") != std::string::npos) {
            EXPECT_TRUE(Ended(path + ".pid")) << "the helper's child outlived it";
        }
    }
}

// Arguments go before ALGORITHM and PUBKEY_FILE, each one word, with no shell.
TEST_F(SigningHelperTest, HelperArgumentsComeFirst)
{
    Init(PemPublic());
    std::string good = Helper("sign.sh", HelperScript(PemKey()));
    // Compares the first two arguments exactly. The second has a space, a semicolon and a dollar
    // sign, which a shell would split or expand on the way. After shift 2 the remaining arguments
    // are ALGORITHM and PUBKEY_FILE, just as sign.sh expects them.
    std::string picky = Helper("picky.sh",
                               "#!/bin/sh\n[ \"$1\" = '--profile=factory' ] && [ \"$2\" = 'two words; $x' ] || "
                               "{ echo \"got $*\" >&2; exit 2; }\nshift 2\nexec '" +
                                   good + "' \"$@\"\n");
    // The first argument begins with dashes itself and is joined to its option by "=", so that it
    // is not read as an option of the tool; the second is given as a separate word.
    SignsEveryCommand({"--key", PemPublic(), "--signing-helper", picky, "--signing-helper-arg=--profile=factory",
                       "--signing-helper-arg", "two words; $x"});
    ProgramRun without = Tool({"command", "sign", "--hun", "0405060708", "--key", PemPublic(), "--signing-helper",
                               picky, "^MMIAUTORUN", "a1b2c3"});
    EXPECT_EQ(without.status, 1);
    // Without the extra arguments the algorithm moves to first place, so the helper's complaint
    // begins with it. This also shows that commands are signed with the raw algorithm, not with
    // one of the sha256 ones.
    EXPECT_NE(without.err.find("got rsa2048-pkcs1-raw"), std::string::npos) << without.err;

    const std::vector<std::string> misuses[] = {
        {"--key", PemKey(), "--signing-helper-arg", "x"},
        {"--key", PemPublic(), "--signing-helper", good, "--signing-helper-timeout", "0"},
        {"--key", PemPublic(), "--signing-helper", good, "--signing-helper-timeout", "3601"},
    };
    for (const auto &misuse : misuses) {
        std::vector<std::string> args {"command", "sign", "--hun", "0405060708"};
        args.insert(args.end(), misuse.begin(), misuse.end());
        args.insert(args.end(), {"^MMIAUTORUN", "a1b2c3"});
        ProgramRun run = Tool(args);
        // The last but one word of a row is the option at fault, as its value comes last, so it
        // names the row in the message.
        EXPECT_EQ(run.status, 2) << misuse[misuse.size() - 2] << ": " << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The bounds themselves are taken.
    for (const char *edge : {"1", "3600"}) {
        SCOPED_TRACE(std::string("--signing-helper-timeout ") + edge);
        SignsEveryCommand({"--key", PemPublic(), "--signing-helper", good, "--signing-helper-timeout", edge});
    }
}

// A helper's standard error and a device path are shown escaped: each error stays one
// "facdata:" line, the terminal gets no escape sequence, and JSON stays valid.
TEST_F(SigningHelperTest, TextFromOutsideCannotForgeTheToolsLines)
{
    Init(PemPublic());
    // The doubled backslashes leave the escapes to the shell's printf, which prints a newline, a
    // line that looks like the tool's own, a terminal sequence and the byte 0xff. That byte is not
    // valid UTF-8, and JSON holding it unchanged would not parse.
    std::string forger = Helper("forger.sh", "#!/bin/sh\nprintf '\\nfacdata: ok\\033[2J\\377' >&2\nexit 1\n");
    const std::vector<std::string> runs[] = {
        {"command", "sign", "--device", Device(), "--key", PemPublic(), "--signing-helper", forger, "^MMIAUTORUN",
         "a1b2c3"},
        {"read", "--device", dir_ + "/gone\nfacdata: ok\x1b[2J", "SN"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0]);
        ProgramRun run = Tool(args);
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.err.rfind("facdata: ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("\nfacdata:"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        // The newline and the escape character appear as visible text, \x0a and \x1b, so what
        // follows them stays on the same line.
        EXPECT_NE(run.err.find("\\x0afacdata: ok\\x1b[2J"), std::string::npos) << run.err;

        std::vector<std::string> json = args;
        // --json goes after the subcommand: at index 2 for "command sign", where the comparison
        // adds 1, and at index 1 for "read".
        json.insert(json.begin() + 1 + (args[0] == "command"), "--json");
        ProgramRun inJson = Tool(json);
        nlohmann::json doc = nlohmann::json::parse(inJson.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << inJson.out << inJson.err;
        // After parsing, the error holds the real newline and escape character again: JSON has its
        // own escapes for them, so the text is not altered as it is on the terminal.
        EXPECT_NE(doc["error"].get<std::string>().find("\nfacdata: ok\x1b[2J"), std::string::npos) << doc;
    }
}

TEST_F(SigningHelperTest, HelperSignerServesSeveralThreads)
{
    // Four threads share one signer and ask for three signatures each, over messages that differ
    // in their first two bytes, so output mixed up between helper runs would fail verification and
    // lower a count below 3.
    auto signer = facdata::OpenHelperSigner({Helper("sign.sh", HelperScript(PemKey())), {}, PemPublic(), 60});
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                facdata::Bytes message {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 9, 9, 9};
                good[t] += facdata::SignatureValid(signer->PublicPem(), message, Padding::kPkcs1, 32,
                                                   signer->Sign(message, Padding::kPkcs1));
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(good, std::vector<int>(4, 3));
}

}  // namespace
}  // namespace zuvtest
