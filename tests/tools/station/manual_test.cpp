// The manual's set-up blocks run as they stand, as a reader would run them: the
// walk-through from a checkout's root, and the PostgreSQL ledger's set-up on a server
// that asks the line's role for its password.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_cluster.h"
#include "program_run.h"
#include "readme_blocks.h"
#include "token_files.h"

namespace {

namespace fs = std::filesystem;
using zuvtest::ProgramRun;

const std::vector<std::string> kUnset = {
    "ZUV_LOG_FILE", "ZUV_DEVICE_DIR", "FACDATA_LEDGER",    "FACDATA_PASSPHRASE", "PGHOST",
    "PGUSER",       "PGPORT",         "PGDATABASE",        "PGPASSWORD",         "PGPASSFILE",
    "TMPDIR",       "SOFTHSM2_CONF",  "PKCS11_MODULE_PATH"};

std::string Block(const std::string &name)
{
    std::string block = zuvtest::ReadmeBlock(FACDATA_README, name);
    EXPECT_NE(block, "") << "no " << name << " block in " << FACDATA_README;
    return block;
}

// `script` run by bash -eu from `dir`.
ProgramRun Bash(const std::string &dir, const std::string &script, const std::vector<std::string> &env)
{
    return zuvtest::RunProgram({"/bin/bash", "-euo", "pipefail", "-c", "cd '" + dir + "'\n" + script}, env, "", kUnset);
}

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (fs::temp_directory_path() / "facdata-manual-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// From a checkout's root (here a folder whose build/ is the tests' build), the block
// works, and what it makes is in the scratch folder it makes, not in the checkout.
TEST(ManualTest, WalkThroughRunsInAScratchFolder)
{
    ScratchDir checkout;
    ASSERT_FALSE(checkout.Path().empty());
    const fs::path build = fs::path(FACDATA_PLAIN_PATH).parent_path().parent_path().parent_path();
    fs::create_symlink(build, checkout.Path() + "/build");
    const std::string tmp = checkout.Path() + "/tmp";
    fs::create_directory(tmp);

    ProgramRun run = Bash(checkout.Path(), Block("walk-through"), {"TMPDIR=" + tmp});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("MACBT       verified 0123456789AB"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SN          verified SN00000000000001"), std::string::npos) << run.out;

    EXPECT_EQ(Names(checkout.Path()), (std::vector<std::string> {"build", "tmp"}));
    std::vector<std::string> scratch = Names(tmp);
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_EQ(Names(tmp + "/" + scratch[0]), (std::vector<std::string> {"dev", "items.txt", "keys"}));
    EXPECT_TRUE(fs::is_regular_file(tmp + "/" + scratch[0] + "/keys/private.pem"));
}

// The set-up block makes the role, the database and the password file, and the pools'
// block of the line then makes the ledger through that file alone; without the file the
// same server refuses the station.
TEST(ManualTest, PostgresLedgerSetUp)
{
    if (std::string missing = zuvtest::PostgresCluster::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    zuvtest::PostgresCluster &cluster = zuvtest::PostgresCluster::WithPasswords();
    ScratchDir host;
    ASSERT_FALSE(host.Path().empty());
    const std::string passfile = host.Path() + "/pgpass";
    const std::string tools = fs::path(FACDATA_PLAIN_PATH).parent_path().string();
    std::vector<std::string> env {"PGHOST=" + cluster.SocketDir(),
                                  "PGUSER=postgres",
                                  "SOCKET_DIR=" + cluster.SocketDir(),
                                  "PORT=5432",
                                  "PGPASSFILE=" + passfile,
                                  "PATH=" + tools + ":" + std::getenv("PATH")};

    ProgramRun run = Bash(host.Path(), Block("ledger-setup") + Block("line-pools"), env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("MACBT"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("001122000000-0011220FFFFF"), std::string::npos) << run.out;
    struct stat st {};
    ASSERT_EQ(::stat(passfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The password reached the file only: not the ledger's URI, not the output.
    std::string password = zuvtest::Trim(zuvtest::ReadText(host.Path() + "/ledger-password"));
    ASSERT_EQ(password.size(), 48u);
    EXPECT_EQ((run.out + run.err).find(password), std::string::npos);

    const std::string ledger = "postgresql://line@/line1?host=" + cluster.SocketDir() + "&port=5432";
    ProgramRun with = zuvtest::RunProgram({FACDATA_PLAIN_PATH, "ledger", "verify", "--ledger", ledger},
                                          {"PGPASSFILE=" + passfile}, "", kUnset);
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    ProgramRun without = zuvtest::RunProgram({FACDATA_PLAIN_PATH, "ledger", "verify", "--ledger", ledger},
                                             {"PGPASSFILE=" + host.Path() + "/none"}, "", kUnset);
    EXPECT_EQ(without.status, 1) << without.out << without.err;
    EXPECT_NE(without.err.find("no password supplied"), std::string::npos) << without.err;
}

}  // namespace
