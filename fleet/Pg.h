#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The few things of libpq that the live view uses, owned: a connection and a result freed by
// themselves, and every query with its values as parameters, never spliced into its text.
namespace fleet {

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

// How long a connection may take to be made, and a statement to run, unless the connection
// string says otherwise for the connection.
inline constexpr int ConnectTimeoutSeconds = 5;
inline constexpr int StatementTimeoutMs = 5000;

// Connects (blocking, within the connect timeout), naming the program to the server; on failure
// `error` says why, in libpq's words. The connection string has passed records::ConnInfoProblem
// first: with a password it never comes here.
Connection Connect(const std::string& conninfo, const char* applicationName, std::string& error);

// Runs a statement with text parameters; an absent value is SQL NULL. Returns the result when
// it succeeded, or nothing with `error` set.
std::optional<Result> Run(PGconn* connection, const char* sql,
                          const std::vector<std::optional<std::string>>& values,
                          std::string& error);

// A field of a row as text ("" for NULL).
inline std::string Field(const PGresult* result, int row, int column) {
    return PQgetisnull(result, row, column) ? std::string() : PQgetvalue(result, row, column);
}

}  // namespace fleet
