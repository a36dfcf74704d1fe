/*
 * Opens a libpq connection after screening its connection string, and runs statements on it with a
 * deadline, gathering rows and the first error into an Answer. Open refuses a string that does not
 * parse or that holds a password. It then connects with a default connect timeout and application
 * name, and sets the session's statement_timeout through Run. Run sends asynchronously and waits
 * on the socket through AwaitAnswer, cancelling the statement when the wait runs out. A timeout, a
 * failed read or a dropped connection sets broken_, after which Usable is false and Run returns at
 * once with an error.
 */
#include "records/Database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "records/Libpq.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace records {

namespace {

PGconn* Pg(void* connection) {
    return static_cast<PGconn*>(connection);
}

// libpq's messages end in a line feed and may run over several lines: one line for a message.
std::string OneLine(const char* text) {
    std::string line;
    // A null text gives an empty line. For example, "FATAL:  no such database\n" loses its doubled
    // blank and its trailing "; ", leaving "FATAL: no such database".
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            if (!line.empty() && line.back() != ' ') {
                line += "; ";
            }
        } else if (*c == '\t' || *c == ' ') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += *c;
        }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ';')) {
        line.pop_back();
    }
    return line;
}

bool Mentions(const std::string& text, const std::string& word) {
    std::string lower(text.size(), '\0');
    // The text is lowered byte by byte, so `word` has to be given in lower case to match.
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

// Waits until the connection's socket can be read or `until` has passed; false when it passed.
bool AwaitAnswer(PGconn* connection, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
#ifdef _WIN32
        // Any result other than SOCKET_ERROR returns true; an error retries until the time is
        // spent.
        WSAPOLLFD socket{};
        socket.fd = static_cast<SOCKET>(PQsocket(connection));
        socket.events = POLLRDNORM;
        const int ready = ::WSAPoll(&socket, 1, static_cast<INT>(left.count()));
        if (ready != SOCKET_ERROR) {
            return true;
        }
#else
        pollfd socket{PQsocket(connection), POLLIN, 0};
        const int ready = ::poll(&socket, 1, static_cast<int>(left.count()));
        // Only an interrupted poll is retried. A ready socket, a poll error and poll's own timeout
        // all return true, and after a timeout the caller's next call finds no whole millisecond
        // left and returns false.
        if (ready >= 0 || errno != EINTR) {
            return true;
        }
#endif
    }
}

}  // namespace

std::string ConnInfoProblem(const std::string& conninfo) {
    if (std::string problem = LibpqProblem(); !problem.empty()) {
        return problem;
    }
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options == nullptr) {
        std::string problem =
            "the database's connection string is neither key=value pairs nor a postgresql:// URI";
        // libpq's reason quotes the string's words: only where no password can be among them.
        if (error != nullptr && !Mentions(conninfo, "pass") &&
            conninfo.find('@') == std::string::npos) {
            // Matching "pass" case-folded catches the password keyword in any case, and '@' marks
            // a URI whose user part may hold a password.
            problem += " (" + OneLine(error) + ")";
        }
        PQfreemem(error);
        return problem;
    }
    std::string problem;
    // The check runs on the parsed options, so a password is found in key=value and URI forms
    // alike; an empty value is not refused.
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (std::string(option->keyword) == "password" && option->val != nullptr &&
            option->val[0] != '\0') {
            problem =
                "the database's connection string holds a password, which others can read there: "
                "leave it out and put it in libpq's password file (~/.pgpass, readable by its "
                "owner alone; on Windows %APPDATA%\\postgresql\\pgpass.conf), in a service file "
                "(service=NAME), or in the PGPASSWORD environment variable";
        }
    }
    PQconninfoFree(options);
    return problem;
}

std::unique_ptr<Connection> Connection::Open(const std::string& conninfo, std::string& problem) {
    problem = ConnInfoProblem(conninfo);
    if (!problem.empty()) {
        return nullptr;
    }
    const std::string connectSeconds = std::to_string(ConnectTimeout.count());
    // The connection string comes last, so that what it sets overrides these defaults.
    const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    const char* const values[] = {connectSeconds.c_str(), "stb-downloader", conninfo.c_str(),
                                  nullptr};
    // Passing 1 as expand_dbname makes libpq parse the dbname value as a whole connection string,
    // so conninfo can set any keyword; libpq returns null only when out of memory.
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    if (connection == nullptr) {
        problem = "cannot reach the database: out of memory";
        return nullptr;
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        problem = "cannot reach the database: " + OneLine(PQerrorMessage(connection));
        // The PGconn is freed on failure too, since libpq allocates it either way.
        PQfinish(connection);
        return nullptr;
    }
    // The server's notices ("relation ... already exists, skipping") are for people at a
    // terminal of their own; a station's standard error is not theirs.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    std::unique_ptr<Connection> opened(new Connection(connection));
    const std::string limit = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(StatementTimeout).count());
    // false makes the limit last for the whole session rather than one transaction; the value is
    // in milliseconds, so 30 s is sent as "30000".
    const Answer set = opened->Run("SELECT set_config('statement_timeout', $1, false)", {limit});
    if (!set.ok) {
        problem = "cannot use the database: " + set.error;
        // Returning here destroys `opened`, and its destructor closes the connection.
        return nullptr;
    }
    return opened;
}

Connection::~Connection() {
    PQfinish(Pg(connection_));
}

bool Connection::Usable() const {
    return !broken_ && PQstatus(Pg(connection_)) == CONNECTION_OK;
}

Answer Connection::Run(const std::string& sql, const std::vector<Parameter>& values) {
    Answer answer;
    PGconn* connection = Pg(connection_);
    if (!Usable()) {
        answer.error = "the connection to the database was lost";
        return answer;
    }
    std::vector<const char*> texts;
    texts.reserve(values.size());
    for (const Parameter& value : values) {
        // An empty parameter goes out as a null pointer, which libpq sends as SQL NULL; the
        // pointers point into `values`, which outlives the send.
        texts.push_back(value ? value->c_str() : nullptr);
    }
    // Without values, a script of several statements may be sent (the schema's steps).
    const int sent =
        values.empty() ? PQsendQuery(connection, sql.c_str())
                       : PQsendQueryParams(connection, sql.c_str(), static_cast<int>(texts.size()),
                                           nullptr, texts.data(), nullptr, nullptr, 0);
    if (sent == 0) {
        answer.error = OneLine(PQerrorMessage(connection));
        // A send that fails while the connection stays OK leaves it usable for the next call.
        broken_ = PQstatus(connection) != CONNECTION_OK;
        return answer;
    }
    // The server ends a statement at its own statement_timeout; this bound is for a server that
    // does not answer at all (a network that drops everything, a server stopped in its tracks).
    const auto until =
        std::chrono::steady_clock::now() + StatementTimeout + std::chrono::seconds(2);
    // PQisBusy turns false once a whole result is buffered, so PQgetResult below does not block.
    while (PQisBusy(connection) != 0) {
        if (!AwaitAnswer(connection, until)) {
            if (PGcancel* cancel = PQgetCancel(connection)) {
                char ignored[256];
                // Whether the cancel request succeeds is not checked. The connection is marked
                // broken because a result is still pending on it, and libpq would refuse the next
                // send.
                PQcancel(cancel, ignored, sizeof ignored);
                PQfreeCancel(cancel);
            }
            broken_ = true;
            answer.error = "the database did not answer within " +
                           std::to_string(StatementTimeout.count()) + " s";
            return answer;
        }
        if (PQconsumeInput(connection) == 0) {
            broken_ = true;
            answer.error = OneLine(PQerrorMessage(connection));
            return answer;
        }
    }
    answer.ok = true;
    // Results are drained until null, as libpq requires before the next query. For a script, rows
    // keep only the last successful result, and only the first error is recorded.
    while (PGresult* result = PQgetResult(connection)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            answer.rows.clear();
            for (int row = 0; row < PQntuples(result); ++row) {
                std::vector<std::string> fields;
                for (int column = 0; column < PQnfields(result); ++column) {
                    // PQgetvalue gives an empty string for a NULL field, so NULL and '' read alike
                    // here.
                    fields.emplace_back(PQgetvalue(result, row, column));
                }
                answer.rows.push_back(std::move(fields));
            }
        } else if (answer.ok) {
            answer.ok = false;
            // The primary message is preferred; the full message is the fallback when it is
            // absent.
            answer.error = OneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
            if (answer.error.empty()) {
                answer.error = OneLine(PQresultErrorMessage(result));
            }
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            answer.sqlState = state != nullptr ? state : "";
        }
        PQclear(result);
    }
    // A statement error on a healthy connection leaves it usable; only a lost connection is marked
    // broken.
    if (!answer.ok && PQstatus(connection) != CONNECTION_OK) {
        broken_ = true;
    }
    return answer;
}

}  // namespace records
