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

    // A new, empty database; its URI (postgresql://...).
    std::string NewDatabase();
    ~PostgresCluster();

    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

private:
    PostgresCluster();

    std::string dir_;
    int owner_ = 0;  // the process that started the server, which alone stops it
    int databases_ = 0;
};

}  // namespace zuvtest
