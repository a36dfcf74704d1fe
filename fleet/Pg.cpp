/*
 * Thin owners over libpq: Connect opens a connection with timeouts and an application name, and
 * Run executes one parameterised statement, returning the result or libpq's message with trailing
 * newlines and spaces trimmed.
 */
#include "fleet/Pg.h"

namespace fleet {

Connection Connect(const std::string& conninfo, const char* applicationName, std::string& error) {
    // The connection string comes last, so that what it says overrides these defaults.
    const std::string timeout = std::to_string(ConnectTimeoutSeconds);
    // Sent as a server setting through options, so each statement on this connection is cut off
    // after 5000 ms unless conninfo says otherwise.
    const std::string options = "-c statement_timeout=" + std::to_string(StatementTimeoutMs);
    const char* keywords[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), options.c_str(), applicationName, conninfo.c_str(),
                            nullptr};
    // The final 1 makes libpq read the dbname value as a whole connection string; it returns null
    // only when it cannot allocate.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) {
        error = "out of memory";
        return {};
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        error = PQerrorMessage(connection.get());
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
            error.pop_back();
        }
        return {};
    }
    // The server's notices are for a person at psql, not for a station's transcript.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

std::optional<Result> Run(PGconn* connection, const char* sql,
                          const std::vector<std::optional<std::string>>& values,
                          std::string& error) {
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const std::optional<std::string>& value : values) {
        // Pointers borrow from values, which outlives the call; nullptr is sent as NULL. Null
        // types and formats let the server infer types and keep values and result as text.
        pointers.push_back(value ? value->c_str() : nullptr);
    }
    Result result(PQexecParams(connection, sql, static_cast<int>(pointers.size()), nullptr,
                               pointers.data(), nullptr, nullptr, 0));
    // A null result counts as a fatal error, its message taken from the connection.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
        while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
            error.pop_back();
        }
        return std::nullopt;
    }
    return result;
}

}  // namespace fleet
