/*
 * Sets up a throwaway PostgreSQL cluster for tests. It makes a private temporary folder, runs
 * initdb, appends settings and starts the server with pg_ctl. Every tool goes through RunTool,
 * which runs it in the shell, as the postgres account when this process is root, with its output
 * appended to a log in the folder. problem_ keeps the reason setup failed, ready_ whether the
 * server came up. The destructor stops any server it finds and removes the folder.
 */
#include "tests/support/PgCluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace support {

namespace {

// A port no other program listens on now. Without TCP it only names the socket file, which lies
// in the cluster's own folder; with TCP it is what the server binds.
int FreePort() {
    // Binding port 0 lets the kernel choose an unused port, which getsockname reads back; the
    // fixed port is used only when the probe fails.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (probe >= 0) {
        ::close(probe);
    }
    return port != 0 ? port : 54321;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Each ' becomes '\'' (close the quote, an escaped quote, reopen), so it's becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

PgCluster::PgCluster(Options options) : options_(options) {
    const char* bin = std::getenv("STB_PG_BIN");
    // STB_PG_BIN, when set and not empty, overrides the default location.
    bin_ = bin != nullptr && *bin != '\0' ? bin : "/usr/lib/postgresql/15/bin";
    if (!std::filesystem::exists(bin_ + "/initdb")) {
        problem_ = "no " + bin_ + "/initdb: install Debian's postgresql package";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "stb-pg-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and makes the folder readable only by its owner.
    if (::mkdtemp(pattern.data()) == nullptr) {
        problem_ = "cannot make a folder for the cluster";
        return;
    }
    folder_ = pattern;
    // initdb will not run as root, so as root the tools run as postgres, which must then own the
    // folder.
    asPostgres_ = ::geteuid() == 0;
    if (asPostgres_) {
        const passwd* account = ::getpwnam("postgres");
        if (account == nullptr || ::chown(folder_.c_str(), account->pw_uid, account->pw_gid) != 0) {
            problem_ = "cannot give " + folder_ + " to the postgres account";
            return;
        }
    }
    port_ = FreePort();
    // Trust authentication for every local connection, with postgres as the superuser.
    if (RunTool("initdb",
                "-D " + Quoted(folder_ + "/data") +
                    " -A trust -U postgres -E UTF8 --locale=C.UTF-8 --no-sync --no-instructions",
                folder_ + "/initdb.log") != 0) {
        problem_ = "initdb failed; see " + folder_ + "/initdb.log";
        return;
    }
    std::ofstream settings(folder_ + "/data/postgresql.conf", std::ios::app);
    // Appended lines win over earlier ones in postgresql.conf. The socket goes into the cluster
    // folder, and an empty listen_addresses means no TCP.
    settings << "unix_socket_directories = '" << folder_ << "'\n"
             << "listen_addresses = '" << (options_.tcp ? "127.0.0.1" : "") << "'\n"
             << "port = " << port_ << "\n"
             << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
             << "max_connections = 60\nshared_buffers = 32MB\n";
    settings.close();
    // On failure, Start records the reason in problem_.
    ready_ = Start();
}

PgCluster::~PgCluster() {
    // Whatever this object believes: a start that was judged too slow may have come up later.
    if (running_ ||
        (!folder_.empty() && std::filesystem::exists(folder_ + "/data/postmaster.pid"))) {
        Stop();
        // A fast stop that left the pid file behind is followed by an immediate stop.
        if (std::filesystem::exists(folder_ + "/data/postmaster.pid")) {
            RunTool("pg_ctl", "-D " + Quoted(folder_ + "/data") + " -m immediate -w -t 30 stop",
                    folder_ + "/pg_ctl.log");
        }
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

int PgCluster::RunTool(const std::string& tool, const std::string& arguments,
                       const std::string& log) const {
    // Arguments are inserted as given, so callers quote paths themselves with Quoted.
    const std::string command = (asPostgres_ ? "runuser -u postgres -- " : "") +
                                Quoted(bin_ + "/" + tool) + " " + arguments + " >>" + Quoted(log) +
                                " 2>&1";
    const int status = std::system(command.c_str());
    // A shell ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PgCluster::Start() {
    if (running_) {
        return true;
    }
    // -w -t 60: pg_ctl waits up to 60 s for the server to accept connections.
    running_ = RunTool("pg_ctl",
                       "-D " + Quoted(folder_ + "/data") + " -l " +
                           Quoted(folder_ + "/server.log") + " -w -t 60 start",
                       folder_ + "/pg_ctl.log") == 0;
    if (!running_) {
        problem_ = "the server did not start; see " + folder_ + "/server.log";
    }
    return running_;
}

void PgCluster::Stop() {
    RunTool("pg_ctl", "-D " + Quoted(folder_ + "/data") + " -m fast -w -t 60 stop",
            folder_ + "/pg_ctl.log");
    running_ = false;
}

std::string PgCluster::ConnInfo(const std::string& database, const std::string& user,
                                bool tcp) const {
    // A folder as host means the Unix socket in that folder; the port then only names the socket
    // file.
    return "host=" + (tcp ? std::string("127.0.0.1") : folder_) + " port=" + std::to_string(port_) +
           " dbname=" + database + " user=" + user;
}

bool PgCluster::RequirePassword(const std::string& role) {
    const std::string path = folder_ + "/data/pg_hba.conf";
    std::ifstream old(path);
    std::stringstream rules;
    rules << "host all " << role << " 127.0.0.1/32 scram-sha-256\n" << old.rdbuf();
    old.close();
    std::ofstream(path, std::ios::trunc) << rules.str();
    // A reload makes the running server read the changed rules.
    return RunTool("pg_ctl", "-D " + Quoted(folder_ + "/data") + " reload",
                   folder_ + "/pg_ctl.log") == 0;
}

std::string PgCluster::Log() const {
    // Everything the server has logged so far; empty if the file cannot be read.
    std::ifstream file(folder_ + "/server.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace support
