#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The connection to the PostgreSQL server that the records go to (--database CONNINFO, the
// setting Records/Database), through libpq.
//
// CONNINFO is what libpq takes: key=value pairs ("host=db.example dbname=workshop
// user=station") or a URI ("postgresql://station@db.example/workshop?sslmode=verify-full").
// Everything libpq reads by itself is honoured: its password file (~/.pgpass, or PGPASSFILE), its
// service file (service=NAME), its environment (PGHOST, PGUSER, PGPASSWORD, PGSSLMODE, ...), and
// sslmode and the other TLS keys pass through as given. A password written into CONNINFO is
// refused: the command line, a setting and a station's runs are seen by others.
namespace records {

// How long a connection may take to be made, and one statement to be answered, unless CONNINFO
// sets its own connect_timeout.
inline constexpr auto ConnectTimeout = std::chrono::seconds(5);
inline constexpr auto StatementTimeout = std::chrono::seconds(10);

// Why CONNINFO cannot be used, in one sentence without the program's name; empty when it can.
// It is never quoted back: it may hold what it should not.
std::string ConnInfoProblem(const std::string& conninfo);

// One value of a statement: text as PostgreSQL reads it for the parameter's type, or SQL NULL.
using Parameter = std::optional<std::string>;

// The rows of a statement's answer, each value as text (empty for NULL).
struct Answer {
    bool ok = false;
    // The server's or the connection's reason, one line; the SQLSTATE code where the server
    // gave one ("42501": the role may not do it).
    std::string error;
    std::string sqlState;
    std::vector<std::vector<std::string>> rows;
};

class Connection {
public:
    // Connects, with ConnectTimeout unless CONNINFO sets its own, and StatementTimeout on the
    // server's side and on this one; nothing, with `problem`, when it cannot.
    static std::unique_ptr<Connection> Open(const std::string& conninfo, std::string& problem);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with its values as parameters ($1, $2, ...): a value is data, never SQL.
    // A statement not answered within StatementTimeout is cancelled, and the connection given
    // up (Usable() turns false).
    Answer Run(const std::string& sql, const std::vector<Parameter>& values = {});
    // Whether the connection can still take statements.
    bool Usable() const;

private:
    explicit Connection(void* connection) : connection_(connection) {}

    void* connection_;
    bool broken_ = false;
};

}  // namespace records
