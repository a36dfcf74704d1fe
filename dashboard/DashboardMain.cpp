// stb-dashboard: the live view of every station that publishes to one database. It reads the
// database alone, and serves one page that follows the stations as they work.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QSysInfo>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/FleetReader.h"
#include "dashboard/WebSafety.h"
#include "fleet/Pg.h"
#include "records/Database.h"

namespace {

using namespace dashboard;

constexpr const char* Program = "stb-dashboard";
// Exit status for any mistake on the command line; --help and --version exit with 0.
constexpr int UsageExitStatus = 2;
// Pages that may follow the fleet at once; each holds one of the server's threads.
constexpr int MostStreams = 32;
// A comment line on an open stream this often, so that a stream whose reader has gone is
// noticed and its thread freed.
constexpr int StreamKeepAliveMs = 15000;

constexpr const char* Usage =
    R"(Usage: stb-dashboard --database CONNINFO [--listen ADDR:PORT] [--host-name NAME]...

The live view of the stations that publish to one database: a page at http://ADDR:PORT/ that
follows every station, its ports and the latest records, as they work.

  --database CONNINFO  the database, as a libpq connection string or URI; "" for libpq's
                       environment (PGHOST, PGDATABASE, ...); a password belongs in the
                       password file, never here
  --listen ADDR:PORT   where to serve the page (127.0.0.1:8080); beyond loopback, everyone who
                       can reach the address sees the page, without a login
  --host-name NAME     a further name the page is asked for by (as in its address), beyond
                       localhost, the listening address and addresses written as digits
  --help, --version
)";

// databaseGiven tells an explicit empty --database (libpq's environment) apart from no --database
// at all.
struct Options {
    std::string database;
    bool databaseGiven = false;
    Listen listen;
    std::vector<std::string> names;
};

// Returns true when the program should go on. On false, status holds the exit code. A later
// --database or --listen replaces an earlier one, and each --host-name adds a name.
bool ParseOptions(int argc, char* argv[], Options& options, int& status) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Stores the argument after the option in `into` and moves i past it. It fails when the
        // option is the last argument.
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n%s", Program, argument.c_str(), Usage);
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string text;
        if (argument == "--help") {
            std::fputs(Usage, stdout);
            status = 0;
            return false;
        } else if (argument == "--version") {
            std::printf("%s %s\n", Program, STB_VERSION);
            status = 0;
            return false;
        } else if (argument == "--database") {
            if (!value(options.database)) {
                status = UsageExitStatus;
                return false;
            }
            options.databaseGiven = true;
        } else if (argument == "--listen") {
            if (!value(text)) {
                status = UsageExitStatus;
                return false;
            }
            if (!ParseListen(text, options.listen)) {
                std::fprintf(stderr, "%s: --listen wants ADDR:PORT, not %s\n", Program,
                             text.c_str());
                status = UsageExitStatus;
                return false;
            }
        } else if (argument == "--host-name") {
            if (!value(text)) {
                status = UsageExitStatus;
                return false;
            }
            options.names.push_back(text);
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n%s", Program, argument.c_str(), Usage);
            status = UsageExitStatus;
            return false;
        }
    }
    if (!options.databaseGiven) {
        std::fprintf(stderr, "%s: --database is needed\n%s", Program, Usage);
        status = UsageExitStatus;
        return false;
    }
    // Any problem records::ConnInfoProblem finds in the connection string ends the program here
    // with the usage status, before a thread or the server starts.
    const std::string problem = records::ConnInfoProblem(options.database);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", Program, problem.c_str());
        status = UsageExitStatus;
        return false;
    }
    return true;
}

// Reads a file built into the program's Qt resources under :/web/ and returns its bytes in a
// std::string.
std::string WebFile(const char* name) {
    QFile file(QString(":/web/") + name);
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    int status = 0;
    if (!ParseOptions(argc, argv, options, status)) {
        return status;
    }
    // The signals that end the program are taken by one thread of its own; every other thread
    // (the server's, the reader's) inherits them blocked.
    sigset_t ending;
    // The mask is set before FleetReader and the server's pool create their threads.
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // A write to a page that has gone away then fails with an error instead of ending the program.
    signal(SIGPIPE, SIG_IGN);

    // Read once at start. The handlers below hold references to these strings, which live until
    // main returns.
    const std::string page = WebFile("index.html");
    const std::string script = WebFile("dashboard.js");
    const std::string style = WebFile("dashboard.css");

    FleetReader reader(options.database);
    httplib::Server server;
    // The pool has room for MostStreams open event streams plus eight more threads, so plain
    // requests are still served when every stream slot is taken.
    server.new_task_queue = [] { return new httplib::ThreadPool(MostStreams + 8); };
    server.set_default_headers({
        {"Content-Security-Policy", ContentSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    });
    // Request bodies are capped at 4096 bytes; none of the routes below reads a body.
    server.set_payload_max_length(4096);
    std::vector<std::string> names = options.names;
    // The machine's own host name is accepted beside the --host-name ones.
    names.push_back(QSysInfo::machineHostName().toStdString());
    Listen listen = options.listen;
    // Runs before routing for every request. When HostNamesUs rejects the Host header, the answer
    // is 421 and no route handler runs.
    server.set_pre_routing_handler(
        [&](const httplib::Request& request, httplib::Response& response) {
            if (HostNamesUs(request.get_header_value("Host"), listen, names)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            response.status = 421;
            response.set_content("This server does not serve that name.\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
    // Builds a handler that serves one fixed body. The body is captured by reference, so it must
    // outlive the server, as page, script and style do.
    const auto file = [](const std::string& body, const char* type) {
        return [&body, type](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, type);
        };
    };
    server.Get("/", file(page, "text/html; charset=utf-8"));
    server.Get("/dashboard.js", file(script, "text/javascript; charset=utf-8"));
    server.Get("/dashboard.css", file(style, "text/css; charset=utf-8"));
    // One snapshot of the picture, without its version.
    server.Get("/state.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(reader.Picture().second, "application/json");
    });
    std::atomic<int> streams = 0;
    server.Get("/events", [&](const httplib::Request&, httplib::Response& response) {
        // The stream is counted before the check, so two pages arriving together cannot both take
        // the last slot. A refused page gives its count back at once, and an accepted one gives it
        // back in the releaser when its stream ends.
        if (streams.fetch_add(1) >= MostStreams) {
            streams.fetch_sub(1);
            response.status = 503;
            response.set_content("Too many pages follow the fleet now.\n", "text/plain");
            return;
        }
        // The picture as it is now first, then each new one as it comes.
        response.set_chunked_content_provider(
            "text/event-stream",
            [&reader, version = std::uint64_t(0), first = true](std::size_t,
                                                                httplib::DataSink& sink) mutable {
                std::string message;
                // Each call of the provider writes one message. The first call sends the picture
                // as it is and remembers its version.
                if (first) {
                    const auto [now, picture] = reader.Picture();
                    version = now;
                    // retry: 2000 asks the browser to reconnect two seconds after the stream
                    // drops.
                    message = "retry: 2000\nevent: picture\ndata: " + picture + "\n\n";
                    first = false;
                } else {
                    // Blocks for up to StreamKeepAliveMs. An unchanged version means the wait
                    // timed out, and then an event-stream comment line is sent instead of a
                    // picture.
                    const auto [now, picture] = reader.WaitNewer(version, StreamKeepAliveMs);
                    // On Stop the stream is closed at once rather than left until its next
                    // timeout.
                    if (reader.Stopping()) {
                        sink.done();
                        return true;
                    }
                    message = now == version ? std::string(": still here\n\n")
                                             : "event: picture\ndata: " + picture + "\n\n";
                    version = now;
                }
                // A failed write, as when the page has closed, returns false and ends the stream.
                return sink.write(message.data(), message.size());
            },
            [&streams](bool) { streams.fetch_sub(1); });
    });
    // Each download opens its own connection through TodayCsv. A failure is logged on standard
    // error, and the page gets 503.
    server.Get("/today.csv", [&](const httplib::Request&, httplib::Response& response) {
        std::string csv;
        std::string error;
        if (!reader.TodayCsv(csv, error)) {
            std::fprintf(stderr, "%s: today's records cannot be read: %s\n", Program,
                         error.c_str());
            response.status = 503;
            response.set_content("The database cannot be read now.\n", "text/plain");
            return;
        }
        response.set_header("Content-Disposition", "attachment; filename=\"stb-runs-today.csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    });

    // Port 0 lets the system choose the port, which bind_to_any_port returns. A failed bind on a
    // given port is set to -1, so both kinds of failure meet the same check.
    if (listen.port == 0) {
        listen.port = server.bind_to_any_port(listen.host);
    } else if (!server.bind_to_port(listen.host, listen.port)) {
        listen.port = -1;
    }
    if (listen.port <= 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", Program, listen.host.c_str(),
                     options.listen.port, std::strerror(errno));
        return 1;
    }
    const std::string shown =
        listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
    std::printf("%s: serving http://%s:%d/\n", Program, shown.c_str(), listen.port);
    std::fflush(stdout);

    // Takes SIGINT or SIGTERM, which every other thread has blocked. It stops the reader first,
    // which ends the open streams, and then the server.
    std::thread ender([&] {
        int signal = 0;
        sigwait(&ending, &signal);
        reader.Stop();
        server.stop();
    });
    // Serves requests until server.stop() is called.
    server.listen_after_bind();
    // Ended by a signal: the waiting thread has stopped the server. Ended otherwise: it is told.
    if (reader.Stopping()) {
        ender.join();
    } else {
        // SIGTERM sent to the waiting thread is taken by its sigwait, so the thread stops the
        // reader and the server and returns, and the join does not hang.
        pthread_kill(ender.native_handle(), SIGTERM);
        ender.join();
    }
    return 0;
}
