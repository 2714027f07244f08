// The factory tool end to end: the built program on temporary devices.
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "catalogue_values.h"
#include "temp_device.h"
#include "facdata_run.h"
#include "factory/command_proofs.h"
#include "factory/hex_text.h"

namespace zuvtest {
namespace {

// Reads in binary, so the bytes come back unchanged. A path that cannot be opened gives an empty
// string, not a failure, so a test that cares whether a file exists has to ask that separately, as
// the private.pem checks do with std::filesystem::exists or ::access.
std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The function has to return void because ASSERT_TRUE leaves it
// with a plain return; a failed write therefore ends this helper and marks the test failed, while
// the calling test runs on.
void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Every file under a directory with its bytes: the device before and after.
std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    // recursive_directory_iterator throws on a missing directory. An empty map instead lets a test
    // compare before and after even when the device was not laid out yet.
    if (!std::filesystem::exists(dir)) return files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        // The agent's record of batch outcomes is no item of the device.
        if (entry.path().filename() == "facdata.batches") continue;
        // The key is the path with the directory cut off, so a file at the device's oeminfo/51 is
        // listed as "/oeminfo/51". Only regular files count: an empty directory that appears or
        // goes does not change the snapshot.
        if (entry.is_regular_file()) files[entry.path().string().substr(dir.size())] = ReadText(entry.path().string());
    }
    return files;
}

// The same byte made different but still of its kind: a hex digit stays a hex digit.
char Changed(char c)
{
    // The result differs from the input in each branch: '0' becomes '1', any other hex digit of
    // either case becomes '0', and the rest has its lowest bit flipped, as 'P' (0x50) becomes 'Q'
    // (0x51). A tampered copy is thus certain to differ from the record.
    if (c == '0') return '1';
    // The cast matters because std::isxdigit is undefined for a negative value, which a plain char
    // from a binary record can have.
    if (std::isxdigit(static_cast<unsigned char>(c))) return '0';
    return static_cast<char>(c ^ 0x01);
}

// Strips line feeds and blanks from the end only, which turns printed output such as a signed
// command's hex line into an argument for the next run.
std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// SHA-256 of the DER bytes inside a PEM file, as sha256sum gives it.
std::string PemBodySha256(const std::string &pem)
{
    // The memory BIO reads straight from pem's buffer without copying it, so pem has to outlive
    // it. The second template argument is BIO_free's type, which lets unique_ptr release the BIO
    // on the early return too.
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long len = 0;
    // PEM_read_bio strips the armour and decodes the base64, leaving the DER bytes in der. Text
    // that holds no PEM block gives an empty string, which cannot pass for a 64-digit fingerprint.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
    // PEM_read_bio allocated all three buffers with OpenSSL's allocator, so they go back through
    // OPENSSL_free and not free or delete. The digest is already taken by now, so der is no longer
    // needed.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    std::string hex;
    for (unsigned int i = 0; i < digestLen; ++i) {
        // High half of the byte first, in lower case: 0xa3 gives "a3". The 32 bytes of a SHA-256
        // digest become 64 digits, the form in which the tool reports a fingerprint.
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

// Fixture with two lifetimes: the key pairs under keys_ are made once and shared by the whole
// suite, while dir_ is fresh for each test. Tests must leave the shared keys as they are and put
// their own files under dir_. The device itself does not exist until a test calls Init.
class FacdataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before the first assertion, so that the tear-down has a directory to remove even
        // when a keygen run fails.
        keys_ = new std::string(MakeTempDir("facdatakeys"));
        for (const char *name : {"/good", "/other"}) ASSERT_EQ(Facdata({"keygen", "--out", *keys_ + name}).status, 0);
        // The "locked" pair is encrypted under a pass phrase given through the environment. The
        // second argument of Facdata holds the extra environment and then the text for standard
        // input, here empty.
        ToolRun locked = Facdata({"keygen", "--out", *keys_ + "/locked"}, {{"FACDATA_PASSPHRASE=open sesame"}, ""});
        ASSERT_EQ(locked.status, 0) << locked.err;
    }
    static void TearDownTestSuite()
    {
        // The directory goes first, since its path is read from the string that the next line
        // deletes.
        RemoveTree(*keys_);
        delete keys_;
    }

    FacdataTest() : dir_(MakeTempDir("facdatadev")) {}
    ~FacdataTest() override { RemoveTree(dir_); }

    // "good" is the pair whose public half Init puts on the device, "other" a sound pair the
    // device does not know, and "locked" the encrypted one. A test about a wrong key picks
    // "other"; calls without a name work with the device's own key.
    static std::string Key(const char *name = "good") { return *keys_ + "/" + name + "/private.pem"; }
    static std::string Public(const char *name = "good") { return *keys_ + "/" + name + "/public.pem"; }
    std::string Device() const { return dir_ + "/device"; }
    // The device for runs that rely on ZUV_DEVICE_DIR.
    RunOptions OnDevice(std::vector<std::string> env = {}) const
    {
        // env came in by value, so the variable is added to this call's own list and the caller's
        // stays as it was. Standard input is left empty; a test that feeds a list through it takes
        // the env from here and adds its own input.
        env.push_back("ZUV_DEVICE_DIR=" + Device());
        return {env, ""};
    }

    // Lays out a device with the "good" public key, at Device() unless another path is given.
    // Options in extra come last on the command line. A device that already holds items is refused
    // unless extra has --force, which is why tests that loop over one directory pass it.
    void Init(const std::vector<std::string> &extra = {}, const std::string &device = "")
    {
        // The hun is 74 hex digits, 37 bytes, and starts with 32 bytes of 0xaa. Tests that sign
        // without a device repeat its beginning: "aaaaaaaa" is its first 4 bytes, so changing this
        // value means changing them too.
        std::vector<std::string> args {"init",   "--device", device.empty() ? Device() : device, "--pubkey",
                                       Public(), "--hun",    std::string(64, 'a') + "0102030405"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun run = Facdata(args);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // Runs provision with the device's own key and JSON output. The options in extra go ahead of
    // the TAG VALUE pairs. Nothing is asserted here, so that a caller can expect a refusal as well
    // as a success; it has to look at the status itself.
    ToolRun Provision(const std::vector<std::string> &pairs, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args {"provision", "--json", "--device", Device(), "--key", Key()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), pairs.begin(), pairs.end());
        return Facdata(args);
    }

    std::string WriteList(const std::string &text) const
    {
        // One fixed name per test directory: a second list in the same test replaces the first.
        std::string path = dir_ + "/items.txt";
        WriteText(path, text);
        return path;
    }

    static std::string *keys_;
    std::string dir_;
};

// Null until SetUpTestSuite has run, so Key and Public must not be used in anything initialised
// before the suite starts, such as a static table of cases.
std::string *FacdataTest::keys_ = nullptr;

TEST_F(FacdataTest, KeysAreMadeWhereAskedAndNeverOverwritten)
{
    struct stat st {};
    ASSERT_EQ(::stat(Key().c_str(), &st), 0);
    // The mask drops the file-type bits that stat returns along with the permissions. What is left
    // has to be read and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // None of a, a/b and a/b/keys exists yet, so this also shows that keygen makes missing parent
    // directories.
    ToolRun nested = Facdata({"keygen", "--json", "--out", dir_ + "/a/b/keys"});
    ASSERT_EQ(nested.status, 0) << nested.err;
    EXPECT_EQ(nested.Json()["fingerprint"], PemBodySha256(ReadText(dir_ + "/a/b/keys/public.pem")));

    // A regular file where keygen needs a directory: the expected words are the system's own text
    // for ENOTDIR.
    WriteText(dir_ + "/file", "x");
    const struct {
        std::string out;
        const char *says;
    } refusals[] = {
        {*keys_ + "/good", "/good/private.pem exists already"},
        {dir_ + "/file", "Not a directory"},
    };
    for (const auto &refusal : refusals) {
        SCOPED_TRACE(refusal.out);
        // Both refusals compare the shared "good" key before and after, because overwriting it
        // would also break the tests that run later in the suite.
        std::string before = ReadText(Key());
        ToolRun again = Facdata({"keygen", "--json", "--out", refusal.out});
        EXPECT_EQ(again.status, 1);
        EXPECT_NE(again.Json()["error"].get<std::string>().find(refusal.says), std::string::npos) << again.out;
        EXPECT_EQ(ReadText(Key()), before);
    }
    // A public.pem alone is named, and no private.pem is written beside it.
    const std::string half = dir_ + "/half";
    ASSERT_EQ(::mkdir(half.c_str(), 0755), 0);
    WriteText(half + "/public.pem", "an older public key");
    ToolRun halfway = Facdata({"keygen", "--json", "--out", half});
    EXPECT_EQ(halfway.status, 1);
    // value("error", "") gives an empty string when the document has no error, so a run that
    // wrongly succeeds fails this check instead of throwing.
    EXPECT_NE(halfway.Json().value("error", "").find(half + "/public.pem exists already"), std::string::npos)
        << halfway.out;
    EXPECT_FALSE(std::filesystem::exists(half + "/private.pem"));
    EXPECT_EQ(ReadText(half + "/public.pem"), "an older public key");

    // getpub gives the public half and the fingerprint of its DER form.
    ToolRun pub = Facdata({"getpub", "--json", "--key", Key(), "--out", dir_ + "/pub.pem"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    // Byte for byte the same file that keygen wrote, so the public half can be regenerated from
    // the private key at any time.
    EXPECT_EQ(ReadText(dir_ + "/pub.pem"), ReadText(Public()));
    EXPECT_EQ(pub.Json()["fingerprint"], PemBodySha256(ReadText(Public())));

    // An encrypted key never prompts: its pass phrase comes from a file or the environment.
    WriteText(dir_ + "/pass", "open sesame\n");
    WriteText(dir_ + "/wrong", "closed\n");
    const struct {
        std::vector<std::string> extra;
        std::vector<std::string> env;
        int status;
        const char *says;
    } locked[] = {
        {{}, {}, 1, "is encrypted: give its pass phrase with --passphrase-file"},
        {{"--passphrase-file", dir_ + "/wrong"}, {}, 1, "wrong pass phrase"},
        {{"--passphrase-file", dir_ + "/pass"}, {}, 0, ""},
        {{}, {"FACDATA_PASSPHRASE=open sesame"}, 0, ""},
    };
    for (const auto &c : locked) {
        std::vector<std::string> args {"getpub", "--json", "--key", Key("locked")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // c.env is empty for three of the four cases; in the first, where no file is given either,
        // the tool has no pass phrase at all and must say so rather than wait for one.
        ToolRun run = Facdata(args, {c.env, ""});
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status == 0) {
            EXPECT_EQ(run.Json()["fingerprint"], PemBodySha256(ReadText(Public("locked"))));
        } else {
            EXPECT_NE(run.Json()["error"].get<std::string>().find(c.says), std::string::npos) << run.out;
        }
    }
}

// Writes `key` as `dir`/private.pem and `dir`/public.pem.
void WriteKeyFiles(const std::string &dir, EVP_PKEY *key)
{
    // Catches a key that could not be generated before OpenSSL is handed a null pointer. The
    // caller keeps ownership of the key; this function only reads it.
    ASSERT_NE(key, nullptr);
    // mkdir fails if the directory exists, so each key needs a directory of its own; two keys can
    // not end up mixed in one.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::unique_ptr<BIO, int (*)(BIO *)> priv(BIO_new_file((dir + "/private.pem").c_str(), "w"), BIO_free);
    std::unique_ptr<BIO, int (*)(BIO *)> pub(BIO_new_file((dir + "/public.pem").c_str(), "w"), BIO_free);
    ASSERT_TRUE(priv && pub);
    // The null cipher and null callbacks write the private key unencrypted, so the refusals under
    // test concern the kind of key and not a pass phrase. The files are complete once both BIOs
    // are freed, at the end of this function.
    ASSERT_EQ(PEM_write_bio_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), key), 1);
}

// An RSA-2048 key restricted to PSS signatures: a key type of its own.
EVP_PKEY *PssOnlyKey()
{
    // EVP_RSA_gen makes plain RSA keys, so the restricted type has to be asked for by its
    // algorithm name. The context is freed on each way out; the generated key belongs to the
    // caller, who releases it with EVP_PKEY_free.
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr),
                                                                EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    // The order is fixed by OpenSSL: keygen_init comes before the size is set, and the size before
    // the generation. A failure at any step gives null, which WriteKeyFiles reports through its
    // first assertion.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return key;
}

// Goes through the ways a key file reaches the tool: as a private key for provision, command sign
// and getpub, and as a public key beside a signing helper or for a new device. Each has to name
// the file and the kind of key it found.
TEST_F(FacdataTest, KeysOfAnotherSizeOrKindAreRefusedWhereverAKeyIsLoaded)
{
    Init();
    const struct {
        const char *kind;  // as the refusal names it
        EVP_PKEY *key;
    } keys[] = {
        {"RSA-1024", EVP_RSA_gen(1024)},
        {"RSA-4096", EVP_RSA_gen(4096)},
        {"EC-256", EVP_EC_gen("P-256")},
        // Of the right size but not a plain RSA key: one restricted to PSS.
        {"RSA-PSS-2048", PssOnlyKey()},
    };
    for (const auto &k : keys) {
        SCOPED_TRACE(k.kind);
        // The keys were all generated when the table was built; each is released at the end of its
        // own turn.
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> owned(k.key, EVP_PKEY_free);
        // The distance from the start of the table is the case's index, so the directories are
        // key0 to key3.
        const std::string dir = dir_ + "/key" + std::to_string(&k - keys);
        WriteKeyFiles(dir, k.key);
        const std::string priv = dir + "/private.pem";
        const std::string pub = dir + "/public.pem";
        // /bin/false is a helper that exists but signs nothing. Since the expected message is
        // about the public key, that key has to be judged before a failing helper can decide the
        // outcome.
        const struct {
            std::vector<std::string> args;
            std::string says;
        } uses[] = {
            {{"provision", "--key", priv, "MACBT", "0123456789AB"}, priv + " holds an " + k.kind + " private key"},
            {{"command", "sign", "--key", priv, "^MMIAUTOV1", "c0ffee"}, priv + " holds an " + k.kind + " private key"},
            {{"getpub", "--key", priv}, priv + " holds an " + k.kind + " private key"},
            {{"provision", "--key", pub, "--signing-helper", "/bin/false", "MACBT", "0123456789AB"},
             pub + " holds an " + k.kind + " public key"},
            {{"init", "--device", dir_ + "/new", "--pubkey", pub}, pub + " holds an " + k.kind + " public key"},
        };
        for (const auto &use : uses) {
            SCOPED_TRACE(use.args[0] + " " + use.args[1]);
            std::vector<std::string> args = use.args;
            // Placed right after the first word, so for the signing case the line becomes "command
            // --json sign ...": the option is accepted between the two words of a subcommand.
            args.insert(args.begin() + 1, "--json");
            auto before = Snapshot(Device());
            ToolRun run = Facdata(args, OnDevice());
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_NE(run.Json().value("error", "").find(use.says), std::string::npos) << run.out;
            EXPECT_EQ(Snapshot(Device()), before);
        }
        // A refused init must not leave a half-made device at the path it was given.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));
    }
}

TEST_F(FacdataTest, EveryItemProvisionedReadsBackVerifiedInBothSchemes)
{
    for (const char *version : {"1", "2"}) {
        SCOPED_TRACE(std::string("version ") + version);
        // --force is accepted both in the first round, where no device exists, and in the second,
        // where it clears the items that the round with version 1 left behind.
        Init({"--service-version", version, "--force"});
        // Comments, blank lines, blanks around '=' and a byte-order mark are all allowed.
        std::string text = "\xEF\xBB\xBF# every item\n\n";
        // Each line has blanks before the tag, a blank and a tab around '=', and blanks at its
        // end. The values compared further down are the bare ones, so the parser has to strip all
        // of these.
        for (const auto &[tag, value] : kItems) text += "  " + tag + " =\t" + value + "  \n";
        ToolRun provision = Facdata({"provision", "--json", "--key", Key(), "--from", WriteList(text)}, OnDevice());
        ASSERT_EQ(provision.status, 0) << provision.out << provision.err;
        EXPECT_EQ(provision.Json()["items"].size(), kItems.size());
        // Kept in a named variable because a range-for over a member of a temporary document would
        // walk it after the temporary is gone. The same is done with doc below.
        nlohmann::json written = provision.Json();
        for (const auto &item : written["items"]) EXPECT_EQ(item["status"], "verified") << item;

        // A healthy read prints no library line, with or without a log file.
        for (const std::vector<std::string> &env : {std::vector<std::string> {}, {"ZUV_LOG_FILE=" + dir_ + "/log"}}) {
            // The plain form, for people: the exit status is 0 although CTEI is absent, since
            // --all does not demand that everything is stored.
            ToolRun all = Facdata({"read", "--all"}, OnDevice(env));
            EXPECT_EQ(all.status, 0) << all.out << all.err;
            EXPECT_EQ(all.err, "");
            EXPECT_EQ(all.out.find("library:"), std::string::npos) << all.out;
            for (const auto &[tag, value] : kItems) EXPECT_NE(all.out.find(tag), std::string::npos) << tag;
        }

        ToolRun json = Facdata({"read", "--json", "--all"}, OnDevice());
        ASSERT_EQ(json.status, 0);
        std::map<std::string, nlohmann::json> rows;
        nlohmann::json doc = json.Json();
        // Rows are looked up by tag, so the checks below do not depend on the order in which the
        // tool lists the items.
        for (const auto &row : doc["items"]) rows[row["tag"].get<std::string>()] = row;
        for (const auto &[tag, value] : kItems) {
            SCOPED_TRACE(tag);
            EXPECT_EQ(rows[tag]["status"], "verified");
            EXPECT_EQ(rows[tag]["value"], value);
            // The service version decides the scheme that provision uses by default: version 2
            // gives PSS records and version 1 PKCS#1 v1.5 ones. No record here needs the fallback,
            // as each is in its device's own scheme.
            EXPECT_EQ(rows[tag]["scheme"], std::string(version) == "2" ? "pss" : "pkcs1");
            EXPECT_EQ(rows[tag]["fallback"], false);
        }
        EXPECT_EQ(rows["MSPES"]["id"], (nlohmann::json {{"mainId", 204}, {"subId", 7}}));
        // CTEI reads the same alone as in the whole list.
        EXPECT_EQ(rows["CTEI"]["status"], "absent");
        // CMEI and CTEI share OEM-info item 25, so one record can be there at a time. With CMEI
        // stored, CTEI is reported absent together with the tag that occupies its place.
        EXPECT_EQ(rows["CTEI"]["heldBy"], "CMEI");
        ToolRun ctei = Facdata({"read", "--json", "CTEI", "SN"}, OnDevice());
        EXPECT_EQ(ctei.status, 1) << "a named item that is absent";
        EXPECT_EQ(ctei.Json()["items"][0]["status"], "absent");
        EXPECT_EQ(ctei.Json()["items"][0]["heldBy"], "CMEI");
        EXPECT_EQ(ctei.Json()["items"][1]["status"], "verified");
    }
    // A PSS device takes PKCS#1 v1.5 records through its fallback, and says so.
    ASSERT_EQ(Provision({"SN", "SN00000000000002"}, {"--scheme", "pkcs1", "--replace"}).status, 0);
    ToolRun sn = Facdata({"read", "--json", "SN"}, OnDevice());
    EXPECT_EQ(sn.Json()["items"][0]["scheme"], "pkcs1");
    EXPECT_EQ(sn.Json()["items"][0]["fallback"], true);
}

TEST_F(FacdataTest, TamperedRecordIsRefusedWithTheLibrarysReason)
{
    Init();
    ASSERT_EQ(Provision({"MACBT", "0123456789AB"}).status, 0);
    std::string path = Device() + "/oeminfo/51";
    std::string record = ReadText(path);
    // The record is 12 bytes of value, 512 hex digits of signature, the 3 bytes "16\0" and 16
    // random bytes, 543 in all. Index 3 lies in the value, 112 is digit 100 of the signature and
    // 542 is the last random byte, so one byte of each main field gets changed.
    for (size_t at : {size_t {3}, size_t {12 + 100}, record.size() - 1}) {
        SCOPED_TRACE(at);
        std::string tampered = record;
        // Changed keeps a hex digit a hex digit, so the record still parses and it is the
        // signature check that must refuse it, not the check of the form.
        tampered[at] = Changed(tampered[at]);
        WriteText(path, tampered);
        ToolRun text = Facdata({"read", "MACBT"}, OnDevice());
        EXPECT_EQ(text.status, 1);
        EXPECT_NE(text.out.find("refused"), std::string::npos);
        EXPECT_NE(text.out.find("library: E D004803/FacSignedOperationCommon"), std::string::npos) << text.out;
        // With a log file the lines still reach the user.
        ToolRun json = Facdata({"read", "--json", "MACBT"}, OnDevice({"ZUV_LOG_FILE=" + dir_ + "/log"}));
        nlohmann::json item = json.Json()["items"][0];
        EXPECT_EQ(item["status"], "refused");
        // The agent's own reason, the same on a board; the lines are the simulation's.
        EXPECT_NE(item["reason"].get<std::string>().find("no scheme verifies the signature"), std::string::npos)
            << item;
        EXPECT_FALSE(item["log"].empty());
    }
    // With the original bytes back the item reads again: a refusal leaves no mark on the device.
    WriteText(path, record);
    EXPECT_EQ(Facdata({"read", "MACBT"}, OnDevice()).status, 0);
}

// A record taken off a device and checked with its public key and hun alone: verify
// says what read says, in both schemes and once tampered with.
TEST_F(FacdataTest, VerifyOfACopiedRecordAgreesWithRead)
{
    Init({"--service-version", "2"});
    // The same hun that Init gives the device. verify has no device to ask, so the two have to
    // agree or sound records would be refused.
    const std::string hun = std::string(64, 'a') + "0102030405";
    const struct {
        const char *tag;
        const char *value;
        const char *scheme;
        const char *passed;
        const char *outcome;
    } cases[] = {
        {"MACBT", "0123456789AB", "pss", "pss", "read"},
        {"TMMI", "PASS", "pkcs1", "pkcs1", "read through the fallback"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_EQ(Provision({c.tag, c.value}, {"--scheme", c.scheme}).status, 0);
        std::string stored = Device() + (std::string(c.tag) == "MACBT" ? "/oeminfo/51" : "/oeminfo/191");
        std::string copy = dir_ + "/record";
        std::string record = ReadText(stored);
        for (bool tampered : {false, true}) {
            // Swaps the byte at index 4 and keeps the length. For MACBT that is the '4' of
            // 0123456789AB, which becomes '0', so the value turns into 0123056789AB: still a
            // well-formed address, but not the one that was signed.
            WriteText(stored, tampered ? record.substr(0, 4) + Changed(record[4]) + record.substr(5) : record);
            WriteText(copy, ReadText(stored));
            // No device directory is passed, neither as an option nor in the environment, so the
            // result can rest only on the public key, the hun, the tag and the file.
            ToolRun verify =
                Facdata({"verify", "--json", "--pubkey", Public(), "--hun", hun, "--tag", c.tag, "--record", copy});
            ToolRun read = Facdata({"read", "--json", c.tag}, OnDevice());
            EXPECT_EQ(verify.status, read.status) << verify.out << read.out;
            EXPECT_EQ(verify.status, tampered ? 1 : 0);
            EXPECT_EQ(verify.err, "") << "no device is needed";
            nlohmann::json doc = verify.Json();
            EXPECT_EQ(doc["passed"], tampered ? "none" : c.passed) << doc;
            EXPECT_EQ(doc["outcome"], tampered ? "refuse" : c.outcome);
            if (!tampered) {
                EXPECT_EQ(read.Json()["items"][0]["fallback"], std::string(c.scheme) == "pkcs1");
            }
        }
        // Puts the sound record back, because the check after the loop copies item 51 again and
        // needs it intact.
        WriteText(stored, record);
    }
    // A PSS catalogue's record on a device that checks PKCS#1 v1.5 only.
    std::string copy = dir_ + "/record";
    WriteText(copy, ReadText(Device() + "/oeminfo/51"));
    ToolRun pkcs1 = Facdata(
        {"verify", "--pubkey", Public(), "--hun", hun, "--tag", "MACBT", "--record", copy, "--scheme", "pkcs1"});
    // The signature itself is valid, but in a scheme that the assumed device does not take. The
    // run fails and the message names the scheme as the cause instead of calling the record
    // damaged.
    EXPECT_EQ(pkcs1.status, 1);
    EXPECT_NE(pkcs1.out.find("the scheme: a valid PSS signature"), std::string::npos) << pkcs1.out;
}

TEST_F(FacdataTest, InspectShowsFieldsVerdictsAndWhatBroke)
{
    Init({"--service-version", "2"});
    ASSERT_EQ(Provision({"MACBT", "0123456789AB"}).status, 0);
    // The station holds no copy of the device's key: the verdicts need --pubkey, the hun
    // comes from the device.
    nlohmann::json item = Facdata({"inspect", "--json", "--pubkey", Public(), "MACBT"}, OnDevice()).Json()["items"][0];
    EXPECT_EQ(item["row"]["valueLength"], 12);
    // The hex is the ASCII of the value: '0' is 30, 'A' is 41 and 'B' is 42. The offsets that
    // follow fit together: the signature starts at 12, takes 512 digits and ends at 524, where the
    // 3-byte length prefix "16\0" of the random field stands.
    EXPECT_EQ(item["fields"][0], (nlohmann::json {{"name", "value"},
                                                  {"offset", 0},
                                                  {"length", 12},
                                                  {"hex", "303132333435363738394142"},
                                                  {"text", "0123456789AB"}}));
    EXPECT_EQ(item["fields"][1]["offset"], 12);
    EXPECT_EQ(item["fields"][2]["prefix"], (nlohmann::json {{"offset", 524}, {"length", 3}, {"digits", "16"}}));
    // The parts describe the bytes that were signed, not the stored record, so their offsets count
    // in that message. 4d 41 43 42 54 is "MACBT": the tag is covered by the signature although the
    // record's three fields do not show it.
    EXPECT_EQ(item["signed"]["parts"][3],
              (nlohmann::json {{"name", "tag"}, {"offset", 55}, {"length", 5}, {"hex", "4d41434254"}}));
    EXPECT_EQ(item["verdicts"]["pss"], true);
    EXPECT_EQ(item["outcome"], "read");
    EXPECT_EQ(item["library"]["status"], "verified");

    std::string path = Device() + "/oeminfo/51";
    std::string record = ReadText(path);
    // Without the key, what the device's library said stands in for the tool's verdicts.
    nlohmann::json unkeyed = Facdata({"inspect", "--json", "MACBT"}, OnDevice()).Json()["items"][0];
    EXPECT_FALSE(unkeyed.contains("verdicts")) << unkeyed;
    EXPECT_EQ(unkeyed["outcome"], "read");
    EXPECT_EQ(unkeyed["outcomeFrom"], "device");
    EXPECT_EQ(unkeyed["fields"], item["fields"]);
    // The first digit '0' becomes 'F', giving F123456789AB. The signature field is untouched, so
    // inspect has to blame the signed bytes and not the signature.
    WriteText(path, "F" + record.substr(1));
    ToolRun tampered = Facdata({"inspect", "--pubkey", Public(), "MACBT"}, OnDevice());
    // inspect exits with 0 even for a record that the library refuses, because describing a stored
    // record is what was asked. A forged command further down is treated differently and gives 1.
    EXPECT_EQ(tampered.status, 0);
    EXPECT_NE(tampered.out.find("the library would refuse"), std::string::npos) << tampered.out;
    EXPECT_NE(tampered.out.find("broken: the signed bytes: the signature is intact"), std::string::npos);
    EXPECT_NE(tampered.out.find("the library: refused"), std::string::npos);
    ToolRun tamperedUnkeyed = Facdata({"inspect", "MACBT"}, OnDevice());
    EXPECT_NE(tamperedUnkeyed.out.find("the library would refuse (as its read on the device says"), std::string::npos)
        << tamperedUnkeyed.out;

    // A record cut short, from a file, with the key and hun given: where the reader stops.
    WriteText(dir_ + "/short", record.substr(0, 527));
    ToolRun cut = Facdata({"inspect", "--json", "--record", dir_ + "/short", "--tag", "MACBT", "--service-version", "2",
                           "--pubkey", Public(), "--hun", std::string(64, 'a')});
    nlohmann::json stop = cut.Json()["items"][0]["cut"];
    EXPECT_EQ(stop["field"], "random") << cut.out;
    EXPECT_EQ(stop["reason"], "bad bufLen 3");
    EXPECT_EQ(stop["around"]["after"], zuvfactory::HexOf(ToBytes(record.substr(524, 3))));
    EXPECT_EQ(cut.err, "");

    ToolRun signedCommand = Facdata({"command", "sign", "--key", Key(), "^MMIAUTOV1", "c0ffee"}, OnDevice());
    ASSERT_EQ(signedCommand.status, 0);
    // The signed container is the first line of the output; whatever may follow it is left out.
    std::string hex = signedCommand.out.substr(0, signedCommand.out.find('\n'));
    nlohmann::json command =
        Facdata({"inspect", "--json", "--pubkey", Public(), "--command", "^MMIAUTOV1", hex}, OnDevice()).Json();
    EXPECT_EQ(command["elements"][0]["text"], std::string(zuvfactory::kCommandWord)) << command;
    // 256 is the length in bytes of an RSA-2048 signature. The command carries it as raw bytes
    // under one hex layer, unlike a record, where the signature is stored as 512 hex digits.
    EXPECT_EQ(command["elements"][2]["length"], 256);
    EXPECT_EQ(command["signatureValid"], true);
    EXPECT_EQ(command["decode"], "c0ffee");
    EXPECT_EQ(command["library"]["valid"], true);
    EXPECT_EQ(command["ok"], true);

    // The same container with its signature's last digit changed: it still cuts and carries
    // the expected value, but the command is refused, by the tool's check with the key and
    // by the library on the device without it.
    std::string forged = hex;
    // The last digit belongs to the signature, so the container still splits into its elements and
    // still shows the decode value c0ffee.
    forged.back() = Changed(forged.back());
    for (bool keyed : {true, false}) {
        std::vector<std::string> args {"inspect", "--json", "--command", "^MMIAUTOV1", forged};
        if (keyed) args.insert(args.end(), {"--pubkey", Public()});
        ToolRun refused = Facdata(args, OnDevice());
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_EQ(refused.Json()["parse"]["ok"], true) << refused.out;
        // The tool gives a verdict of its own only when it was handed the key. Without it the
        // refusal rests on the library's answer alone, and the field is left out instead of being
        // reported as false.
        EXPECT_EQ(refused.Json().contains("signatureValid"), keyed);
        EXPECT_EQ(refused.Json()["library"]["valid"], false);
        EXPECT_EQ(refused.Json()["decode"], "c0ffee");
    }
}

// Every refusal leaves the device as it was, byte for byte, and says why.
TEST_F(FacdataTest, RefusalsLeaveTheDeviceUnchanged)
{
    Init({"--service-version", "2"});
    // Gives the device three verified items. The table relies on each of them: MACBT and CMEI for
    // the --replace refusals, RUNBTEST for the test-result one, and the count of 3 appears in
    // init's message.
    ASSERT_EQ(Provision({"MACBT", "0123456789AB", "CMEI", "abcXYZ012345678", "RUNBTEST", "PASS"}).status, 0);
    std::string longLine = "MACBT=" + std::string(100000, 'A') + "\n";
    WriteText(dir_ + "/garbage", "garbage\n");
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        int status;
        std::string says;
    };
    const std::string key = Key();
    const Case cases[] = {
        {{"provision", "--key", Key("other"), "MACBT", "0123456789AC"}, {}, 1, "is not this device's"},
        {{"provision", "--key", key, "MACBT", "0123456789ab"}, {}, 1, "MACBT takes 12 upper-case hex digits"},
        {{"provision", "--key", key, "SN", "SN1"}, {}, 1, "SN takes exactly 16 bytes; this value has 3 bytes"},
        {{"provision", "--key", key, "CAMERA_SPEC", std::string(1000, 'c')}, {}, 1, "1 to 999 bytes"},
        {{"provision", "--key", key, "NAL", std::string(65, '1')}, {}, 1, "1 to 64 characters"},
        {{"provision", "--key", key, "NOSUCHTAG", "x"}, {}, 2, "no catalogue item has the tag"},
        {{"provision", "--key", key, "SN", "SN00000000000001", "MACBT", "bad"}, {}, 1, "MACBT takes"},
        {{"provision", "--key", key, "--from", "-"},
         {{}, "SN=SN00000000000001\nMACBT 0011\n"},
         1,
         "standard input:2: a line is TAG = VALUE, not \"MACBT 0011\""},
        {{"provision", "--key", key, "--from", "-"},
         {{}, "# list\nMACBT=0123456789AB\n\nMACBT = 0123456789AC\n"},
         1,
         "standard input:4: MACBT is given twice (first at standard input:2)"},
        {{"provision", "--key", key, "--from", "-"},
         {{}, "SN=SN00000000000001\n= 01\n"},
         1,
         "standard input:2: a line is TAG = VALUE"},
        {{"provision", "--key", key, "--from", "-"},
         {{}, "FOO = 1\n"},
         1,
         "standard input:1: no catalogue item has the tag \"FOO\""},
        {{"provision", "--key", key, "--from", dir_}, {}, 2, ": it is a directory"},
        {{"provision", "--key", key, "--from", "-"}, {{}, std::string("MSPES=a\0b\n", 8)}, 1, "byte 2 is 0x00"},
        {{"provision", "--key", key, "CMEI", "abcXYZ012345678", "CTEI", "abcXYZ012345679"},
         {},
         2,
         "argument 2: CTEI is stored in OEM-info item 25 with CMEI (argument 1)"},
        {{"provision", "--key", key, "--from", "-"}, {{}, longLine}, 1, "standard input:1: the line is longer than"},
        {{"provision", "--key", key, "--from", "-"},
         {{}, "MACBT=" + std::string(3000, 'b') + "\n"},
         1,
         "this value has 3000 bytes"},
        {{"provision", "--key", key, "--scheme", "pss", "SN", "SN00000000000001"}, {{}, ""}, 0, ""},
        {{"provision", "--key", Key("locked"), "SN", "SN00000000000001"}, {}, 1, "is encrypted"},
        // The security service refuses every signature: the key check fails before anything is written.
        {{"provision", "--key", key, "--replace", "MACBT", "0123456789AC", "SN", "SN00000000000001"},
         {{"ZUV_SIM_FAIL=LSA_CHECK_PSS,LSA_CHECK_PKCS1"}, ""},
         1,
         "is not this device's"},
        // A sub-item that cannot be read back: the old items come back.
        {{"provision", "--key", key, "--replace", "MACBT", "0123456789AC", "MSPES", "new"},
         {{"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"}, ""},
         1,
         "every item was restored"},
        // A verified record, of the item's own tag or of the tag sharing its item, is replaced only when asked.
        {{"provision", "--key", key, "SN", "SN00000000000001", "MACBT", "0123456789AC"},
         {},
         1,
         "these items hold verified records; nothing was written (give --replace to write over them):\nMACBT "
         "holds a verified MACBT record (0123456789AB)"},
        {{"provision", "--key", key, "CTEI", "abcXYZ012345679"},
         {},
         1,
         "CTEI: its OEM-info item 25 holds a verified CMEI record"},
        // The setter's own words for a store that cannot take the write (-28: no space left).
        {{"record", "set", "--key", Key(), "MCFLAG", "01"},
         {{"ZUV_SIM_FAIL=OEMINFO_WRITE_FOR_REUSE=-28"}, ""},
         1,
         "the library's setter of field MCFLAG in OEM-info item 210.14 refused; its log: SetMultipleOeminfoID210: "
         "reused oeminfo set error, rc = -28"},
        {{"init", "--pubkey", Public()}, {}, 1, "already holds a device (3 OEM-info items"},
        {{"init", "--force", "--pubkey", Key()},
         {},
         1,
         "is a private key; give the device its public half (facdata getpub"},
        {{"init", "--force", "--pubkey", dir_ + "/garbage"}, {}, 1, "is not a PEM file"},
        {{"init", "--force", "--pubkey", Public(), "--hun-length", "9"}, {}, 2, "--hun-length is 1 to 8"},
        {{"init", "--force", "--pubkey", Public(), "--hun-length", "0"}, {}, 2, "--hun-length is 1 to 8"},
        {{"test-result", "set", "--key", Key(), "RUNBTEST", "FAIL"}, {}, 1, "holds a verified signed record"},
        {{"test-result", "set", "--key", Key(), "TMMI", "PASSED"}, {}, 2, "4-byte NV result"},
        {{"record", "set", "--key", Key(), "--offset", "57", "01"}, {}, 2, "0 to 56"},
        {{"read", "NOSUCHTAG"}, {}, 2, "no catalogue item"},
        {{"frobnicate"}, {}, 2, "unknown subcommand \"frobnicate\""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--json");
        if (c.status == 0) continue;  // a row that documents an accepted neighbour of a refusal
        // Guards the index, since short command lines have no seventh argument, and cuts long
        // values so that the trace stays readable.
        SCOPED_TRACE(args[0] + " " + (args.size() > 6 ? args[6].substr(0, 40) : ""));
        std::vector<std::string> env = c.options.env;
        env.push_back("ZUV_DEVICE_DIR=" + Device());
        // init gets its target spelled out here, so a row in the table lists just what should be
        // refused.
        if (args[0] == "init") {
            args.push_back("--device");
            args.push_back(Device());
        }
        // Taken afresh for each case, so a failure is pinned on the run that changed the device
        // and not on the ones after it.
        auto before = Snapshot(Device());
        ToolRun run = Facdata(args, {env, c.options.input});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        nlohmann::json doc = run.Json();
        // Stops here when the output was not a JSON object, because the lookups below would
        // otherwise throw and hide the text that was printed.
        ASSERT_TRUE(doc.is_object()) << run.out;
        EXPECT_EQ(doc["ok"], false);
        EXPECT_EQ(doc["exit"], c.status);
        EXPECT_NE(doc["error"].get<std::string>().find(c.says), std::string::npos) << doc["error"];
        EXPECT_EQ(Snapshot(Device()), before) << "a refusal changed the device";
    }
    // The wrong key's message gives its fingerprint (the station never reads the device's key).
    ToolRun wrong = Facdata({"provision", "--json", "--key", Key("other"), "SN", "SN00000000000001"}, OnDevice());
    std::string error = wrong.Json()["error"];
    // The fingerprint is that of the key the user offered, computed here from its public half. It
    // lets the user see which key was taken by mistake.
    EXPECT_NE(error.find(PemBodySha256(ReadText(Public("other")))), std::string::npos) << error;
    // The read-back failure shows the library's lines under the item.
    ToolRun failed = Facdata({"provision", "--json", "--key", Key(), "--replace", "MSPES", "new"},
                             OnDevice({"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"}));
    // MSPES is stored as sub-item 204.7, so the simulated failure of the sub-item read hits its
    // read-back. The item reports that result itself, in addition to the error for the whole
    // batch.
    EXPECT_EQ(failed.Json()["items"][0]["readBack"], "refused");
    EXPECT_FALSE(failed.Json()["items"][0]["log"].empty());
}

// A refusal of several lines prints as lines: the first after "facdata: ", each further
// one indented under it. Text from outside in them (a file's name, a server's words) is
// escaped line by line: it can neither break a line nor reach the terminal raw.
TEST_F(FacdataTest, RefusalsOfSeveralLinesPrintAsLines)
{
    Init({"--service-version", "2"});
    ASSERT_EQ(Provision({"MACBT", "0123456789AB", "SN", "SN00000000000001"}).status, 0);
    // A file name with a line feed, an escape sequence that clears a terminal, and text that looks
    // like the tool's own success line. If it were printed raw, it could fake a line of output.
    const std::string hostile = dir_ + "/items\n\x1b[2Jfacdata: ok";
    WriteText(hostile, "SN = SN1\nMACBT = bad\n");
    // The same name as it has to appear: the line feed as \x0a and the escape byte as \x1b, both
    // spelled out in visible characters, with the rest unchanged.
    const std::string shown = dir_ + "/items\\x0a\\x1b[2Jfacdata: ok";
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each the start of its line
    } cases[] = {
        {"verified records held",
         {"provision", "--device", Device(), "--key", Key(), "MACBT", "0123456789AC", "SN", "SN00000000000002"},
         {"facdata: these items hold verified records; nothing was written (give --replace to write over them):",
          "  MACBT holds a verified MACBT record (0123456789AB)",
          "  SN holds a verified SN record (SN00000000000001)"}},
        {"values refused",
         {"provision", "--device", Device(), "--key", Key(), "--from", hostile},
         {"facdata: " + shown + ":1: SN takes exactly 16 bytes; this value has 3 bytes",
          "  " + shown + ":2: MACBT takes 12 upper-case hex digits"}},
        // libpq says where it failed, then on a line of its own, after a tab, what to check.
        {"a server's lines",
         {"ledger", "verify", "--ledger", "postgresql://nobody@127.0.0.1:1/none"},
         {"facdata: cannot reach the ledger's server: ", "  Is the server running"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = Snapshot(Device());
        ToolRun run = Facdata(c.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(Snapshot(Device()), before);
        std::vector<std::string> lines;
        // Splits at line feeds. Text after the last line feed counts as a line too, while a line
        // feed at the very end does not add an empty one, because at then equals the size and the
        // loop stops.
        for (size_t at = 0; at < run.err.size();) {
            size_t end = run.err.find('\n', at);
            if (end == std::string::npos) end = run.err.size();
            lines.push_back(run.err.substr(at, end - at));
            at = end + 1;
        }
        // An exact count, so a line feed that got through from the file name would show up as an
        // extra line. It must be an ASSERT, as the loop below indexes c.lines by the same number.
        ASSERT_EQ(lines.size(), c.lines.size()) << run.err;
        // rfind with position 0 can match only at the start of the string, so 0 means that the
        // line begins with the expected text. The end is left open because it may vary.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        // The tab that libpq puts before its advice must become the indent, not an escaped \x09 in
        // the message.
        EXPECT_EQ(run.err.find("\\x09"), std::string::npos) << run.err;
    }
}

// A read-back that fails after MACWLAN's has made its NV copy: the copy is put back with
// the items, and the report says what each item holds again.
TEST_F(FacdataTest, ARolledBackBatchPutsBackTheNvCopyAndSaysWhatEachItemHolds)
{
    for (bool provisioned : {false, true}) {
        SCOPED_TRACE(provisioned ? "over a stored address" : "on an empty device");
        // --force starts the second round on an empty device again, so the only difference between
        // the rounds is the stored address.
        Init({"--service-version", "2", "--force"});
        if (provisioned) {
            ASSERT_EQ(Provision({"MACWLAN", "0123456789AB"}).status, 0);
            // Makes sure that the NV copy exists beforehand. Without this check, the comparison of
            // snapshots could pass on a device where there was no copy to put back.
            ASSERT_EQ(ReadText(Device() + "/nv/193"), "0123456789AB") << "the read-back's copy";
        }
        auto before = Snapshot(Device());
        // MSPES is a sub-item: its read-back fails where MACWLAN's, a plain item, does not.
        ToolRun run =
            Facdata({"provision", "--json", "--replace", "--key", Key(), "MACWLAN", "0123456789AC", "MSPES", "new"},
                    OnDevice({"ZUV_SIM_FAIL=OEMINFO_READ_FOR_REUSE"}));
        EXPECT_EQ(run.status, 1) << run.out;
        // With a stored address, nv/193 has to go from 0123456789AC back to 0123456789AB; on an
        // empty device it has to disappear again, as do the items.
        EXPECT_EQ(Snapshot(Device()), before) << "the NV copy or an item kept the batch's value";
        nlohmann::json doc = run.Json();
        ASSERT_EQ(doc["items"].size(), 2u) << run.out;
        nlohmann::json wlan = doc["items"][0];
        nlohmann::json mspes = doc["items"][1];
        EXPECT_EQ(wlan["status"], "rolled back") << wlan;
        // MACWLAN's own read-back succeeded before MSPES failed. It is rolled back all the same,
        // so status tells what became of the item, readBack what its check said, and holds what is
        // stored now.
        EXPECT_EQ(wlan["readBack"], "verified");
        EXPECT_EQ(wlan["holds"], provisioned ? "verified" : "absent");
        // On an empty device there is nothing to show, so the row must have no value at all; the
        // null stands for the missing key on both sides.
        EXPECT_EQ(wlan.value("value", nlohmann::json()),
                  provisioned ? nlohmann::json("0123456789AB") : nlohmann::json());
        EXPECT_EQ(mspes["status"], "rolled back") << mspes;
        EXPECT_EQ(mspes["readBack"], "refused");
        EXPECT_EQ(mspes["holds"], "absent");
        EXPECT_FALSE(mspes["reason"].get<std::string>().empty());
        ToolRun read = Facdata({"read", "--json", "MACWLAN"}, OnDevice());
        EXPECT_EQ(read.Json()["items"][0]["status"], provisioned ? "verified" : "absent") << read.out;
    }
}

// Writing over verified records is asked for; a record that does not verify is not one.
TEST_F(FacdataTest, ReplaceWritesOverVerifiedRecordsOfTheItemAndOfItsSharer)
{
    Init({"--service-version", "2"});
    ASSERT_EQ(Provision({"CMEI", "abcXYZ012345678", "MACBT", "0123456789AB"}).status, 0);
    // CTEI is not stored itself, but writing it would destroy the CMEI record in the shared item
    // 25. Both conflicts have to be listed in one refusal, in the order of the arguments, so the
    // user does not find them one run at a time.
    ToolRun both = Provision({"CTEI", "abcXYZ012345679", "MACBT", "0123456789AC"});
    EXPECT_EQ(both.status, 1);
    std::string error = both.Json()["error"];
    EXPECT_NE(
        error.find("\nCTEI: its OEM-info item 25 holds a verified CMEI record\nMACBT holds a verified MACBT record"),
        std::string::npos)
        << error;

    // After this the roles are swapped: item 25 holds CTEI's record, and CMEI is the one reported
    // as held by the other.
    ASSERT_EQ(Provision({"CTEI", "abcXYZ012345679"}, {"--replace"}).status, 0);
    nlohmann::json read = Facdata({"read", "--json", "CMEI", "CTEI"}, OnDevice()).Json();
    EXPECT_EQ(read["items"][0]["heldBy"], "CTEI") << read;
    EXPECT_EQ(read["items"][1]["value"], "abcXYZ012345679");

    std::string path = Device() + "/oeminfo/51";
    std::string record = ReadText(path);
    // The '5' of the stored value becomes '0', so the signature no longer fits. Such a record is
    // not worth protecting, and the plain provision after it goes through without --replace.
    WriteText(path, record.substr(0, 5) + Changed(record[5]) + record.substr(6));
    EXPECT_EQ(Provision({"MACBT", "0123456789AC"}).status, 0) << "a refused record needs no --replace";
}

// A signing helper around openssl that first runs the shell text `first`.
std::string SigningHelper(const std::string &path, const std::string &key, const std::string &first)
{
    // The message to sign arrives on standard input and the signature leaves on standard output,
    // both handled by openssl, so the text in first must not read or print anything. exec makes
    // openssl's exit status the helper's own. The salt of 32 bytes equals the length of a SHA-256
    // digest.
    WriteText(path, "#!/bin/sh\n" + first + "\nexec openssl pkeyutl -sign -inkey '" + key +
                        "' -rawin -digest sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 "
                        "-pkeyopt rsa_mgf1_md:sha256\n");
    // The script has to be executable to be run. An empty string stands for a failed chmod.
    return ::chmod(path.c_str(), 0755) == 0 ? path : "";
}

// A slow signer holds no reader up: the exclusive lock is taken only once the signatures
// are made.
TEST_F(FacdataTest, SigningHoldsOnlyASharedLock)
{
    if (RunProgram({"sh", "-c", "command -v openssl"}).status != 0) GTEST_SKIP() << "needs the openssl program";
    Init({"--service-version", "2"});
    const std::string signing = dir_ + "/signing";
    const std::string go = dir_ + "/go";
    // The helper announces itself by creating the signing file, then waits for the go file. The
    // wait is limited to 600 rounds of 0.05 s, about 30 s, so a test that breaks off does not
    // leave it running for good.
    std::string helper = SigningHelper(dir_ + "/slow-sign.sh", Key(),
                                       "touch '" + signing +
                                           "'\n"
                                           "i=0; while [ ! -e '" +
                                           go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
    // Written by the writer thread and read here only after join; reading it earlier would be a
    // data race.
    ToolRun provision;
    std::thread writer([&] {
        provision = Facdata({"provision", "--json", "--device", Device(), "--key", Public(), "--signing-helper", helper,
                             "SN", "SN00000000000001"});
    });
    // Polls for up to 600 times 50 ms, about 30 s, until the helper runs. From then on the
    // provision run is known to be in the middle of signing.
    for (int i = 0; i < 600 && !std::filesystem::exists(signing); ++i) ::usleep(50000);
    // The signer is still held back here, so this read can succeed within its half second only if
    // provision holds no exclusive lock while it signs.
    ToolRun read = Facdata({"read", "--json", "--all", "--wait", "0.5"}, OnDevice());
    // Has to come before join: the helper ends early only when this file appears, and the writer
    // waits for the helper.
    WriteText(go, "");
    writer.join();
    // The assertions stand after join on purpose. A failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the whole program.
    ASSERT_TRUE(std::filesystem::exists(signing)) << "the helper never ran: " << provision.out;
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(provision.status, 0) << provision.out << provision.err;
    EXPECT_EQ(Facdata({"read", "--json", "SN"}, OnDevice()).Json()["items"][0]["status"], "verified");
}

// What the batch was checked and signed against is checked again once it holds the
// exclusive lock: a device changed while it signed (here by the helper itself) is left
// as it is.
TEST_F(FacdataTest, AChangeWhileSigningIsSeenUnderTheExclusiveLock)
{
    if (RunProgram({"sh", "-c", "command -v openssl"}).status != 0) GTEST_SKIP() << "needs the openssl program";
    Init({"--service-version", "2"});
    ASSERT_EQ(Provision({"MACBT", "0123456789AB"}).status, 0);
    const std::string saved = dir_ + "/macbt.record";
    // Moves MACBT's record away, so provision finds item 51 empty and has no reason to ask for
    // --replace. In the first case the helper copies it back while the batch is being signed.
    std::filesystem::rename(Device() + "/oeminfo/51", saved);
    // The hun that the second case puts on the device, different from the one that the records
    // were signed for.
    WriteText(dir_ + "/hun", std::string(32, 'b'));
    const struct {
        const char *change;
        std::vector<std::string> items;
        const char *says;
    } cases[] = {
        {"cp '{dir}/macbt.record' '{dev}/oeminfo/51'",
         {"MACBT", "0123456789AC"},
         "another run wrote meanwhile, and these items hold verified records; nothing was written (give --replace "
         "to write over them):\n"
         "MACBT holds a verified MACBT record (0123456789AB)"},
        // Signed for the hun the agent named: the agent's read-back refuses them and puts every item back.
        {"cp '{dir}/hun' '{dev}/security/hun'", {"SN", "SN00000000000001"}, "every item was restored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        std::string change = c.change;
        for (const auto &[name, value] :
             {std::pair {std::string("{dir}"), dir_}, std::pair {std::string("{dev}"), Device()}}) {
            // Replaces one occurrence after another until none is left. This ends because the
            // directory paths do not contain the placeholders themselves.
            for (size_t at; (at = change.find(name)) != std::string::npos;) change.replace(at, name.size(), value);
        }
        // The first signature is the key check's, before the station looks at the items:
        // the change comes with the second, a record's.
        std::string signedOnce = dir_ + "/signed-once";
        // The marker of the previous case has to go, or the helper would make its change at the
        // first signature already, which is the key check's.
        std::filesystem::remove(signedOnce);
        // On the first call the marker is missing, so the script just creates it and signs. On the
        // second the marker exists and the change is made before that signature is returned.
        std::string helper =
            SigningHelper(dir_ + "/changing-sign.sh", Key(),
                          "if [ -e '" + signedOnce + "' ]; then " + change + "; fi; touch '" + signedOnce + "'");
        std::vector<std::string> args {"provision", "--json", "--device",         Device(),
                                       "--key",     Public(), "--signing-helper", helper};
        args.insert(args.end(), c.items.begin(), c.items.end());
        ToolRun run = Facdata(args);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.Json().value("error", std::string()).find(c.says), std::string::npos) << run.out;
        // Item 15 is SN's. In the second case it was written and then removed again, because its
        // signature did not fit the changed hun.
        EXPECT_FALSE(std::filesystem::exists(Device() + "/oeminfo/15")) << "SN was written";
        // Holds for both cases: the first one's helper put the saved record back, and the second
        // starts from there and must not touch it.
        EXPECT_EQ(ReadText(Device() + "/oeminfo/51"), ReadText(saved)) << "MACBT was written";
    }
}

// A station's gate: every item present and verified, the sharer's record standing for
// its partner.
TEST_F(FacdataTest, RequireAllPassesOnlyAWholeDevice)
{
    Init({"--service-version", "2"});
    EXPECT_EQ(Facdata({"read", "--all"}, OnDevice()).status, 0) << "an empty device reads without a refusal";
    ToolRun empty = Facdata({"read", "--json", "--all", "--require-all"}, OnDevice());
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.Json()["error"].get<std::string>().find("not stored: MACBT, MACWLAN"), std::string::npos)
        << empty.out;
    // --require-all is about the whole device, so combining it with named items is a usage error
    // and not a narrower check.
    EXPECT_EQ(Facdata({"read", "--json", "--require-all", "MACBT"}, OnDevice()).status, 2);

    std::vector<std::string> pairs;
    for (const auto &[tag, value] : kItems) pairs.insert(pairs.end(), {tag, value});
    ASSERT_EQ(Provision(pairs).status, 0);
    ToolRun whole = Facdata({"read", "--json", "--all", "--require-all"}, OnDevice());
    EXPECT_EQ(whole.status, 0) << "CTEI is held by CMEI: " << whole.out;

    // Item 25 serves two tags, so removing the one file makes both CMEI and CTEI missing in the
    // report, although only CMEI had been written.
    std::filesystem::remove(Device() + "/oeminfo/25");
    ToolRun noCmei = Facdata({"read", "--json", "--all", "--require-all"}, OnDevice());
    EXPECT_EQ(noCmei.status, 1);
    EXPECT_EQ(noCmei.Json()["error"], "not stored: CMEI, CTEI");
    // The same device passes without the flag: absent items count as a failure here only when the
    // whole set is demanded.
    EXPECT_EQ(Facdata({"read", "--all"}, OnDevice()).status, 0);
}

// The limit counts the bytes before the line feed; a carriage return before it is one of them.
TEST_F(FacdataTest, FromLinesOfUpTo4096BytesAreRead)
{
    Init();
    // Makes a valid SN line of exactly len bytes by putting blanks after "SN=". The item has 19
    // bytes, so line(4096) is 3 + 4077 + 16. len must be at least 19, since the unsigned
    // subtraction would wrap round below that.
    auto line = [](size_t len) {
        const std::string item = "SN=SN00000000000001";
        return item.substr(0, 3) + std::string(len - item.size(), ' ') + item.substr(3);
    };
    // The pairs sit right at the limit: 4095 bytes and a carriage return make 4096 and pass, 4096
    // and a carriage return make 4097 and fail. The last case is a comment of 4097 bytes, which
    // shows that the limit holds for lines that carry no item as well.
    const struct {
        std::string list;
        int status;
    } cases[] = {
        {line(4096) + "\n", 0}, {line(4095) + "\r\n", 0}, {line(4096), 0},  // the last line, without a line feed
        {line(4097) + "\n", 1}, {line(4096) + "\r\n", 1}, {"# " + std::string(4095, 'x') + "\n" + line(20) + "\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list.size());
        ToolRun run =
            Facdata({"provision", "--json", "--replace", "--key", Key(), "--from", "-"}, {OnDevice().env, c.list});
        EXPECT_EQ(run.status, c.status) << run.out;
        if (c.status == 0) {
            EXPECT_EQ(run.Json()["items"][0]["status"], "verified") << run.out;
        } else {
            EXPECT_NE(run.Json().value("error", "").find("standard input:1: the line is longer than 4096 bytes"),
                      std::string::npos)
                << run.out;
        }
    }
}

// A read-back compares the whole value: a write that never landed leaves the old address,
// of the same length and still verified, and the batch fails and is rolled back.
TEST_F(FacdataTest, AReadBackOfAnotherValueOfTheSameLengthFailsTheBatch)
{
    Init({"--service-version", "2"});
    ASSERT_EQ(Provision({"MACBT", "0123456789AB"}).status, 0);
    auto before = Snapshot(Device());
    // The shim is told to lose the write to item 51. The old record stays there with a valid
    // signature and a value of the same 12 bytes, so only comparing the value itself can tell
    // 0123456789AB from the 0123456789AC that was meant.
    ToolRun run =
        Facdata({"provision", "--json", "--replace", "--key", Key(), "MACBT", "0123456789AC", "SN", "SN00000000000001"},
                OnDevice(ShimEnv(dir_ + "/io.log", "lose:oeminfo/51")));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.Json().value("error", "").find("MACBT: the value read back differs from the value written"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.Json()["items"][0]["status"], "rolled back");
    EXPECT_EQ(run.Json()["items"][0]["readBack"], "refused");
    // SN's write did land, and it has to be taken back along with the failed item.
    EXPECT_EQ(Snapshot(Device()), before) << "SN was written and is removed again";
    ToolRun read = Facdata({"read", "--json", "MACBT"}, OnDevice());
    EXPECT_EQ(read.Json()["items"][0]["value"], "0123456789AB");
}

// The tool checks what the library's setter left against the record it was to leave: a
// write that lands with another byte is a failure, and the record is put back.
TEST_F(FacdataTest, ARecordSetThatLeavesOtherBytesIsPutBack)
{
    Init();
    const struct {
        std::vector<std::string> args;
        const char *item;
    } cases[] = {
        {{"record", "set", "--key", Key(), "MCFLAG", "0c0d"}, "oeminfo/210.14"},
        {{"record", "set", "--key", Key(), "QC_RESULT", "01"}, "oeminfo/210.32"},
        {{"record", "set", "--key", Key(), "--offset", "8", "50415353"}, "oeminfo/210.11"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        std::vector<std::string> first = c.args;
        // The same command with another value, so the sub-item holds something before the damaged
        // write. The comparison afterwards then shows that earlier content was restored, not
        // merely that a new file was removed.
        first.back() = "0a";
        ASSERT_EQ(Facdata(first, OnDevice()).status, 0);
        auto before = Snapshot(Device());
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--json");
        ToolRun run = Facdata(args, OnDevice(ShimEnv(dir_ + "/io.log", std::string("garble:") + c.item)));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.Json().value("error", "").find(std::string("the write left ") + c.item + " other than planned"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Snapshot(Device()), before);
        // Rules out that the command was refused for a reason of its own: with the same arguments
        // and no interference it has to succeed.
        ASSERT_EQ(Facdata(c.args, OnDevice()).status, 0) << "the same write without the shim";
    }
}

TEST_F(FacdataTest, ForcedInitEmptiesTheDeviceAndResultsCanBeSetWhole)
{
    Init();
    ASSERT_EQ(Provision({"MACBT", "0123456789AB", "MSPES", "ok", "SN", "SN00000000000001"}).status, 0);
    // Written by hand, so there is an NV file to clear as well. Together with the three
    // provisioned records it makes the four removed items reported below.
    WriteText(Device() + "/nv/192", "PASS");
    ToolRun force = Facdata({"init", "--json", "--force", "--device", Device(), "--pubkey", Public()});
    ASSERT_EQ(force.status, 0) << force.err;
    EXPECT_EQ(force.Json()["removedItems"], 4);
    ToolRun all = Facdata({"read", "--json", "--all"}, OnDevice());
    EXPECT_EQ(all.status, 0);
    nlohmann::json emptied = all.Json();
    for (const auto &row : emptied["items"]) EXPECT_EQ(row["status"], "absent") << row;

    // Absent until stored, then read through the library.
    const struct {
        std::vector<std::string> args;
        const char *value;
    } results[] = {
        {{"test-result", "TMMI"}, "PASS"},
        {{"test-result", "RUNTEST"}, "FAIL"},
        {{"test-result", "VBOARDID"}, "VB001"},
    };
    for (const auto &result : results) {
        // The tag is the second word of each row, and it is reused below to build the set and get
        // forms of the command.
        SCOPED_TRACE(result.args[1]);
        std::vector<std::string> args = result.args;
        args.push_back("--json");
        ToolRun absent = Facdata(args, OnDevice());
        EXPECT_EQ(absent.status, 1);
        EXPECT_EQ(absent.Json()["status"], "absent");
        ToolRun set = Facdata({"test-result", "set", "--key", Key(), result.args[1], result.value}, OnDevice());
        ASSERT_EQ(set.status, 0) << set.err;
        ToolRun get = Facdata(args, OnDevice());
        EXPECT_EQ(get.status, 0) << get.out;
        EXPECT_EQ(get.Json()["value"], result.value);
        // The verb form reads the same, with --device after get or before it.
        ToolRun verb = Facdata({"test-result", "get", "--json", "--device", Device(), result.args[1]});
        EXPECT_EQ(verb.status, 0) << verb.out << verb.err;
        EXPECT_EQ(verb.Json()["value"], result.value);
        EXPECT_EQ(Facdata({"test-result", "--device", Device(), "get", result.args[1]}).out,
                  get.Json()["value"].get<std::string>() + "\n");
    }
    // The PASS seen here is the one that test-result set stored for TMMI: the forced init above
    // had removed the file of the same name.
    EXPECT_EQ(ReadText(Device() + "/nv/192"), "PASS") << "the NV item the library reads";

    ToolRun nal = Facdata({"nal", "--json"}, OnDevice());
    EXPECT_EQ(nal.status, 1);
    EXPECT_EQ(nal.Json()["status"], "absent");
    ASSERT_EQ(Provision({"NAL", "NAL-12,AB"}).status, 0);
    EXPECT_EQ(Trim(Facdata({"nal"}, OnDevice()).out), "NAL-12,AB");

    // Nothing stored is absent, not a refusal.
    for (std::vector<std::string> args : {std::vector<std::string> {"MCFLAG"}, {"QC_RESULT"}, {"--offset", "8"}}) {
        // Turns each short list into a full command: first MCFLAG, then QC_RESULT, then the offset
        // form, which takes two words.
        args.insert(args.begin(), {"record", "get", "--json"});
        ToolRun absent = Facdata(args, OnDevice());
        EXPECT_EQ(absent.status, 1) << absent.out;
        EXPECT_EQ(absent.Json()["status"], "absent");
        EXPECT_EQ(absent.Json()["error"].get<std::string>().find("refused"), std::string::npos) << absent.out;
    }
    // A full 8-byte pre-test flag reads back whole.
    ASSERT_EQ(Facdata({"record", "set", "--key", Key(), "--offset", "0", "4142434445464748"}, OnDevice()).status, 0);
    ToolRun flag = Facdata({"record", "get", "--json", "--offset", "0"}, OnDevice());
    EXPECT_EQ(flag.status, 0) << flag.out;
    EXPECT_EQ(flag.Json()["hex"], "4142434445464748");
    ASSERT_EQ(Facdata({"record", "set", "--key", Key(), "MCFLAG", "0a0b"}, OnDevice()).status, 0);
    // The two bytes written come back as eight: the rest of the field is filled with zeros.
    EXPECT_EQ(Facdata({"record", "get", "--json", "MCFLAG"}, OnDevice()).Json()["hex"], "0a0b000000000000");
}

TEST_F(FacdataTest, SignedCommandsAreCheckedByTheLibraryQuietly)
{
    Init();
    // Goes through the command table of the tool itself, so a command added there is tested here
    // without further work.
    for (const zuvfactory::CommandKind &command : zuvfactory::kCommands) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        ToolRun sign = Facdata({"command", "sign", "--key", Key(), name, "a1b2c3"}, OnDevice());
        ASSERT_EQ(sign.status, 0) << sign.err;
        std::string hex = Trim(sign.out);
        ToolRun check = Facdata({"command", "check", name, hex, "a1b2c3"}, OnDevice());
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.out, "valid\n") << "no library line on success";
        EXPECT_EQ(check.err, "");
        // The last digit of the decode value differs and the signature is sound, so this shows
        // that the value is really compared. A refusal has to bring the library's lines, where the
        // successful check above must print none.
        ToolRun wrong = Facdata({"command", "check", "--json", name, hex, "a1b2c4"}, OnDevice());
        EXPECT_EQ(wrong.status, 1);
        EXPECT_EQ(wrong.Json()["valid"], false);
        EXPECT_FALSE(wrong.Json()["log"].empty());

        // The hun in hand signs without the device; the device then accepts it.
        ToolRun offline = Facdata({"command", "sign", "--key", Key(), "--hun", "aaaaaaaa", name, "a1b2c3"});
        ASSERT_EQ(offline.status, 0) << offline.err;
        EXPECT_EQ(Facdata({"command", "check", name, Trim(offline.out), "a1b2c3"}, OnDevice()).status, 0);

        // A name matches in any letter case, and its form follows it into inspect.
        std::string lower = name;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values; '^' and the digits stay as they are.
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ToolRun lowerSign = Facdata({"command", "sign", "--key", Key(), lower, "a1b2c3"}, OnDevice());
        ASSERT_EQ(lowerSign.status, 0) << lowerSign.err;
        ToolRun inspect =
            Facdata({"inspect", "--json", "--pubkey", Public(), "--command", lower, Trim(lowerSign.out)}, OnDevice());
        EXPECT_EQ(inspect.status, 0) << inspect.out;
        EXPECT_EQ(inspect.Json()["form"],
                  command.form == zuvfactory::CommandForm::kPssContainer ? "container" : "rsa block");
        // Without the key, the library on the device checks it for the decode value given.
        for (const char *decode : {"a1b2c3", "a1b2c4"}) {
            ToolRun unkeyed = Facdata({"inspect", "--json", "--command", name, hex, "--decode", decode}, OnDevice());
            // The container is the same in both rounds and only the expected value changes, so the
            // verdict has to follow the value that was asked about.
            bool right = std::string(decode) == "a1b2c3";
            EXPECT_EQ(unkeyed.status, right ? 0 : 1) << unkeyed.out;
            EXPECT_EQ(unkeyed.Json()["library"]["valid"], right) << unkeyed.out;
        }
    }
    // Only whole names are commands.
    for (const char *name : {"^MMIAUTOV", "^MMIAUTORUNX", "MMIAUTOV1"}) {
        ToolRun unknown = Facdata({"command", "sign", "--key", Key(), name, "01"}, OnDevice());
        EXPECT_EQ(unknown.status, 2) << name;
        EXPECT_NE(unknown.err.find("the commands are ^MMIAUTOV1, ^MMIAUTORUN and ^UTAPKAUTORUN"), std::string::npos)
            << unknown.err;
    }
    // Nine bytes hold the decode value and the 4-byte hun.
    ToolRun five = Facdata({"command", "sign", "--key", Key(), "^MMIAUTORUN", "0102030405"}, OnDevice());
    EXPECT_EQ(five.status, 0);
    ToolRun six = Facdata({"command", "sign", "--json", "--key", Key(), "^MMIAUTORUN", "010203040506"}, OnDevice());
    EXPECT_EQ(six.status, 2);
    EXPECT_NE(six.Json()["error"].get<std::string>().find("1 to 5 bytes beside a hun of 4 bytes"), std::string::npos);
}

TEST_F(FacdataTest, CommandForAnotherPlatformIsRefused)
{
    Init();
    std::string qcom = dir_ + "/qcom";
    // A second device with the same key and the same hun, so the platform parameter is the only
    // thing that can make it refuse the other one's command.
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
    // Without a device there is no parameter to look at, so --qcom says which command word to sign
    // for.
    ToolRun offline = Facdata({"command", "sign", "--key", Key(), "--hun", "aaaaaaaa", "--qcom", "^MMIAUTOV1", "0102"});
    EXPECT_EQ(Facdata({"command", "check", "--device", qcom, "^MMIAUTOV1", Trim(offline.out), "0102"}).status, 0);
}

// Only the tool's own --version, before any subcommand, prints versions; init and inspect
// take the security service's as --service-version and refuse the old spelling with a hint.
TEST_F(FacdataTest, VersionIsTheToolsAndServiceVersionIsSpelledOut)
{
    Init();
    // The file exists, so the inspect case can not fail for a missing record; the old option has
    // to be what stops it.
    WriteText(dir_ + "/record", "not a record");
    const struct {
        std::vector<std::string> args;
        const char *says;
    } refused[] = {
        {{"read", "--version"}, "before any subcommand"},
        {{"read", "SN", "--version"}, "before any subcommand"},
        {{"record", "get", "--version"}, "before any subcommand"},
        {{"init", "--device", dir_ + "/v", "--pubkey", Public(), "--version", "2"}, "--service-version"},
        {{"init", "--device", dir_ + "/v", "--pubkey", Public(), "--version"}, "--service-version"},
        {{"inspect", "--record", dir_ + "/record", "--tag", "SN", "--version", "2"}, "--service-version"},
    };
    for (const auto &c : refused) {
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(args[0] + " " + args.back());
        ToolRun run = Facdata(args, OnDevice());
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "") << "no versions printed";
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // Each case runs a second time with --json, as the refusal takes another way out there: a
        // document on standard output in place of lines on standard error.
        args.insert(args.begin() + 1, "--json");
        nlohmann::json doc = Facdata(args, OnDevice()).Json();
        EXPECT_EQ(doc["exit"], 2) << doc;
        EXPECT_NE(doc["error"].get<std::string>().find(c.says), std::string::npos) << doc;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/v")) << "a refused init lays nothing out";

    ToolRun version = Facdata({"--json", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.Json().contains("facdata")) << version.out;
    ToolRun init = Facdata({"init", "--json", "--device", dir_ + "/v", "--pubkey", Public(), "--service-version", "2"});
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.Json()["version"], 2);
    // The option ends up in the device's security/version file, followed by a line feed.
    EXPECT_EQ(ReadText(dir_ + "/v/security/version"), "2\n");
}

// Every subcommand answers --json with one document, on success and on failure.
TEST_F(FacdataTest, EverySubcommandSpeaksJson)
{
    Init();
    // The order matters, since the cases share one device. SN is provisioned before it is read and
    // inspected, BTLV and TMMI are set before they are fetched, while MACBT and NAL are not
    // written at all, which is why reading them gives 1.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--version"}, 0},
        {{}, 2},
        {{"read", "--all", "--bogus"}, 2},
        {{"record", "get", "--offset"}, 2},  // the full parse takes the --json after it as the offset
        {{"keygen", "--out", dir_ + "/k"}, 0},
        {{"getpub", "--key", Key()}, 0},
        {{"getpub", "--key", dir_ + "/none.pem"}, 1},
        {{"init", "--device", dir_ + "/d2", "--pubkey", Public()}, 0},
        {{"platform"}, 0},
        {{"provision", "--key", Key(), "SN", "SN00000000000001"}, 0},
        {{"read", "SN"}, 0},
        {{"read", "MACBT"}, 1},
        {{"read"}, 2},
        {{"catalogue"}, 0},
        {{"command", "sign", "--key", Key(), "^MMIAUTORUN", "01"}, 0},
        {{"command", "check", "^MMIAUTORUN", "00", "01"}, 1},
        {{"record", "set", "--key", Key(), "BTLV", "01"}, 0},
        {{"record", "get", "BTLV"}, 0},
        {{"record", "get"}, 2},
        {{"test-result", "set", "--key", Key(), "TMMI", "PASS"}, 0},
        {{"test-result", "TMMI"}, 0},
        {{"test-result", "get", "TMMI"}, 0},
        {{"test-result"}, 2},
        {{"nal"}, 1},
        {{"provision", "--help"}, 0},
        {{"inspect", "SN"}, 0},
        {{"inspect"}, 2},
        {{"verify", "--tag", "SN"}, 2},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        // Added at the end, after whatever is wrong with the line. It also gives the empty case
        // its one argument, so args[0] below is there for each row.
        args.push_back("--json");
        SCOPED_TRACE(args[0]);
        ToolRun run = Facdata(args, OnDevice());
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        nlohmann::json doc = run.Json();
        ASSERT_TRUE(doc.is_object()) << run.out;
        // The three fields have to agree: ok is true exactly when the exit status is 0, and an
        // error text is present exactly when it is not.
        EXPECT_EQ(doc["ok"], c.status == 0);
        EXPECT_EQ(doc["exit"], c.status);
        EXPECT_EQ(doc.contains("error"), c.status != 0) << doc;
    }
    ToolRun help = Facdata({"command", "sign", "--help"});
    EXPECT_NE(help.out.find("Usage: facdata command sign"), std::string::npos) << help.out;
    ToolRun catalogue = Facdata({"catalogue", "--json"}, OnDevice());
    nlohmann::json first = catalogue.Json()["items"][0];
    // Compared as a whole, so a field that is added, dropped or renamed fails the test. A subId of
    // -1 marks an item without sub-items, unlike MSPES with its sub-item 7.
    EXPECT_EQ(first, (nlohmann::json {{"tag", "MACBT"},
                                      {"signType", "RSA2048_SHA256_PKCS1V15"},
                                      {"mainId", 51},
                                      {"subId", -1},
                                      {"length", "12"},
                                      {"form", "12 upper-case hex digits (0-9, A-F)"},
                                      {"layout", "fixed"}}));
    EXPECT_EQ(catalogue.Json()["items"].size(), 20u);
}

// The tool's MACBT and MACWLAN records never start their random field with "2": none can
// be moved to MACBT2's or MACWLAN2's item with the "2" cut off and read there. A fair
// random field starts with "2" once in 256, so 300 records would show it (with a
// chance of 69%) where the producer did not keep the rule; the producer's own test shows
// it every time.
TEST_F(FacdataTest, ToolWrittenRecordsCannotBeReCutForALongerTag)
{
    constexpr int kDevices = 150;
    constexpr size_t kRandomAt = 12 + 512 + 3;  // after the value, the signature and "16\0"
    for (int i = 0; i < kDevices; ++i) {
        // A fresh device each time, so no --replace is needed and each round gives two newly
        // signed records.
        std::string device = dir_ + "/d" + std::to_string(i);
        Init({}, device);
        ToolRun run = Facdata(
            {"provision", "--device", device, "--key", Key(), "MACBT", "0123456789AB", "MACWLAN", "0123456789AC"});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char *item : {"/oeminfo/51", "/oeminfo/52"}) {
            std::string record = ReadText(device + item);
            // 527 + 16 = 543 bytes. Asserted before the byte is read, because on a shorter record
            // the index could lie outside the string, and in another layout it would point into
            // some other field.
            ASSERT_EQ(record.size(), kRandomAt + 16) << item;
            ASSERT_NE(record[kRandomAt], '2') << device << item;
        }
        // The inspect run is done once, on the last device, to keep the other 149 rounds short.
        if (i + 1 < kDevices) continue;
        nlohmann::json inspected = Facdata({"inspect", "--json", "--device", device, "MACBT", "MACWLAN"}).Json();
        ASSERT_EQ(inspected["items"].size(), 2u) << inspected;
        // An empty list means that inspect found no other tag under which the record would verify
        // as well.
        for (const nlohmann::json &item : inspected["items"]) EXPECT_EQ(item["alsoValidAs"], nlohmann::json::array());
    }
}

// Under an address-space limit that leaves room for a few threads only, a batch of every
// item does its signatures and syncs on the threads that start and completes, with
// nothing left behind. (The sanitizers' shadow memory does not fit under such a limit.)
TEST_F(FacdataTest, ABatchCompletesWhenThreadsCannotStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not leave the sanitizers room";
#endif
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    Init({"--service-version", "2"});
    std::string list;
    for (const auto &[tag, value] : kItems) list += tag + " = " + value + "\n";
    // 100 << 20 is 104857600 bytes, 100 MiB. The program is started through RunProgram because
    // prlimit has to come first on the command line, with the tool's own path after it.
    ProgramRun run = RunProgram({"/usr/bin/prlimit", "--as=" + std::to_string(100 << 20), FACDATA_PATH, "provision",
                                 "--device", Device(), "--key", Key(), "--from", WriteList(list)},
                                {}, "", {"ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_PASSPHRASE"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("provisioned " + std::to_string(kItems.size()) + " item(s), each read back verified"),
              std::string::npos)
        << run.out;
    // How many threads start under the limit depends on the machine, so the note may be missing.
    // If it is there, a second one must not follow it, however many threads failed to start.
    size_t note = run.err.find("facdata: note: could start");
    if (note != std::string::npos) {
        EXPECT_EQ(run.err.find("facdata: note:", note + 1), std::string::npos) << "said once: " << run.err;
    }
    // A name with .tmp in it would be a file that was begun and not moved to its final place.
    for (const auto &[path, bytes] : Snapshot(Device())) EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
}

// An empty pass phrase would make an "encrypted" key that anyone opens: keygen refuses
// it and writes nothing. A pass-phrase file that group or others may read is warned of.
TEST_F(FacdataTest, EmptyPassPhrasesAreRefusedAndOpenPassPhraseFilesWarnedOf)
{
    const struct {
        std::string text;  // the pass-phrase file's; empty: none, FACDATA_PASSPHRASE is set empty
        mode_t mode;
        int status;
        std::string says;  // on standard error
    } cases[] = {
        {"", 0600, 1, "facdata: FACDATA_PASSPHRASE is set to an empty pass phrase\n"},
        {"\nsecond line\n", 0600, 1, "holds an empty pass phrase\n"},
        {"open sesame\n", 0644, 0, "is readable by others (mode 0644)\n"},
        {"open sesame\n", 0640, 0, "is readable by its group (mode 0640)\n"},
        {"open sesame\n", 0600, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        // n goes up here, so the first case uses keys0 with pass1, and so on. The names need not
        // match; they only have to differ from case to case.
        std::string out = dir_ + "/keys" + std::to_string(n++);
        std::string pass = dir_ + "/pass" + std::to_string(n);
        std::vector<std::string> args {"keygen", "--out", out};
        RunOptions options;
        if (c.text.empty()) {
            options.env.push_back("FACDATA_PASSPHRASE=");
        } else {
            WriteText(pass, c.text);
            // Set explicitly because the mode of a file made by ofstream depends on the umask of
            // whoever runs the tests, and the warnings quote the exact mode.
            ASSERT_EQ(::chmod(pass.c_str(), c.mode), 0);
            args.insert(args.end(), {"--passphrase-file", pass});
        }
        ToolRun run = Facdata(args, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The key file must exist exactly when the run succeeded. The two warned cases count as
        // successes: an open pass-phrase file is reported, not refused.
        EXPECT_EQ(::access((out + "/private.pem").c_str(), F_OK) == 0, c.status == 0);
        if (c.says.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
        // Only the two warnings reach this point. They have to say which file is meant, so that
        // the user can change its mode.
        if (c.status == 0 && !c.says.empty()) {
            EXPECT_NE(run.err.find(pass), std::string::npos) << "names the file";
        }
    }
    // Loading a key takes the same refusal: the empty pass phrase never reaches it.
    ToolRun load = Facdata({"getpub", "--key", Key("locked")}, {{"FACDATA_PASSPHRASE="}, ""});
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find("an empty pass phrase"), std::string::npos) << load.err;
}

// A usage error names the subcommand's help and shows no library lines (its arguments
// are checked before the library is asked anything); other errors get no hint.
TEST_F(FacdataTest, UsageErrorsPointAtTheSubcommandsHelpAndNothingElse)
{
    Init();
    // Where the text is given it is compared in full, so an extra library line or a missing hint
    // fails the test. The last row is a bad value, not bad usage: it gives 1 and must not point at
    // the help.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // all of standard error
    } cases[] = {
        {{"command", "sign", "--key", Key(), "--device", Device(), "^MMIAUTOV1", "zz"},
         2,
         "facdata: not hexadecimal: zz\nRun facdata command sign --help for usage.\n"},
        {{"command", "sign", "--key", Key(), "--device", Device(), "^NOPE", "c0ffee"},
         2,
         "facdata: unknown command ^NOPE; the commands are ^MMIAUTOV1, ^MMIAUTORUN and ^UTAPKAUTORUN\n"
         "Run facdata command sign --help for usage.\n"},
        {{"read", "--device", Device(), "--bogus"},
         2,
         "facdata: The following argument was not expected: --bogus\nRun facdata read --help for usage.\n"},
        {{"bogus"}, 2, ""},
        {{"provision", "--device", Device(), "--key", Key(), "MACBT", "12"},
         1,
         "facdata: argument 1: MACBT takes 12 upper-case hex digits (0-9, A-F); this value has 2 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        ToolRun run = Facdata(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        } else {
            // With an unknown subcommand there is no specific help to name, so the hint has to be
            // the general one, on a line of its own after the error.
            EXPECT_NE(run.err.find("\nRun facdata --help for usage.\n"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace zuvtest
