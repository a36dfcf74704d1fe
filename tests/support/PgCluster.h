#pragma once

#include <string>

namespace support {

// A PostgreSQL 15 server of the test's own: a new cluster (initdb) in a temporary folder, its
// Unix socket in that folder, no TCP unless asked for (then 127.0.0.1 alone, on a free port),
// stopped and removed when the object goes. Every role connects without a password (trust), as
// nothing but this machine's own processes can reach it.
//
// initdb and pg_ctl refuse to run as root: as root, the folder belongs to the postgres account and
// they run as that account (runuser). The programs come from Debian's postgresql-15 package
// (/usr/lib/postgresql/15/bin, or STB_PG_BIN).
class PgCluster {
public:
    struct Options {
        // Also listen on 127.0.0.1 (for a program that cannot reach a Unix socket: the Windows
        // build under Wine).
        bool tcp = false;
    };

    PgCluster() : PgCluster(Options{}) {}
    explicit PgCluster(Options options);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Whether initdb worked and the server took its first start; Problem() says why not.
    bool Ready() const { return ready_; }
    const std::string& Problem() const { return problem_; }

    // Starts the server again after Stop(), on the same folder and port; true once it accepts.
    bool Start();
    // Stops it (fast: sessions are cut off), keeping its data.
    void Stop();
    bool Running() const { return running_; }

    // A libpq connection string for `database` as `user`: over the Unix socket, or with `tcp` over
    // 127.0.0.1 (the cluster must have been made with Options::tcp).
    std::string ConnInfo(const std::string& database = "postgres",
                         const std::string& user = "postgres", bool tcp = false) const;
    int Port() const { return port_; }
    // From now on `role` must give its password (SCRAM) over TCP; every other role, and every
    // role on the Unix socket, still connects without one.
    bool RequirePassword(const std::string& role);
    const std::string& Folder() const { return folder_; }
    // The server's log, for a failing test to show.
    std::string Log() const;

private:
    // Runs a program of the server's, as the account that owns the cluster; its output goes to
    // `log`. The exit status.
    int RunTool(const std::string& tool, const std::string& arguments,
                const std::string& log) const;

    Options options_;
    std::string folder_;
    std::string bin_;
    int port_ = 0;
    bool asPostgres_ = false;
    bool ready_ = false;
    bool running_ = false;
    std::string problem_;
};

}  // namespace support
