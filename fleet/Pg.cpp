#include "fleet/Pg.h"

namespace fleet {

std::string ConnectionStringProblem(const std::string& conninfo) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
    if (options == nullptr) {
        std::string why = parseError != nullptr ? parseError : "out of memory";
        PQfreemem(parseError);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) {
            why.pop_back();
        }
        return "the database's connection string cannot be read: " + why;
    }
    bool password = false;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::string(option->keyword) == "password" && option->val != nullptr &&
            option->val[0] != '\0') {
            password = true;
        }
    }
    PQconninfoFree(options);
    if (password) {
        return "the database's connection string holds a password: put it in the password file "
               "(~/.pgpass, or PGPASSFILE), a service file (PGSERVICEFILE) or PGPASSWORD instead";
    }
    return {};
}

Connection Connect(const std::string& conninfo, const char* applicationName, std::string& error) {
    // The connection string comes last, so that what it says overrides these defaults.
    const std::string timeout = std::to_string(ConnectTimeoutSeconds);
    const std::string options = "-c statement_timeout=" + std::to_string(StatementTimeoutMs);
    const char* keywords[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), options.c_str(), applicationName, conninfo.c_str(),
                            nullptr};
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
        pointers.push_back(value ? value->c_str() : nullptr);
    }
    Result result(PQexecParams(connection, sql, static_cast<int>(pointers.size()), nullptr,
                               pointers.data(), nullptr, nullptr, 0));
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
