// A PostgreSQL cluster of the test's own: made with initdb in a temporary folder, served
// only on a unix socket in that folder (no TCP), with trust for that socket alone, and
// stopped and removed when the test program ends. A server refuses to run as root, so
// under root it runs as nobody, who is given the folder.
#pragma once

#include <memory>
#include <string>

namespace zuvtest {

class PostgresCluster {
public:
    // Why no cluster can be made here (the server's programs are not installed); empty
    // when one can.
    static std::string Missing();
    // The program's one cluster, started on first use; throws std::runtime_error when it
    // cannot start.
    static PostgresCluster &Shared();
    // A second cluster, started on first use, where every role but the superuser logs
    // in with its password (scram-sha-256), as a line's server asks the stations.
    static PostgresCluster &WithPasswords();

    // The folder of the server's socket; the port is libpq's default.
    const std::string &SocketDir() const { return dir_; }
    // A second cluster, started on first use, whose server syncs as a production one does
    // (fsync, synchronous_commit and full_page_writes on): for the benchmark of what a
    // ledger's durable commits cost. The shared one has them off, for the tests' speed.
    static PostgresCluster &Durable();

    // A new, empty database; its URI (postgresql://...).
    std::string NewDatabase();
    // The server stopped as an operator would (fast: connections cut, no waiting for
    // them) and started again on the same folder and socket; throws when it does not come
    // back.
    void Restart();
    ~PostgresCluster();

    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

private:
    explicit PostgresCluster(bool passwords = false, bool durable = false);
    void Start();

    std::string dir_;
    std::string options_;  // the server's settings, the same at every start
    int owner_ = 0;        // the process that started the server, which alone stops it
    int databases_ = 0;
};

}  // namespace zuvtest
