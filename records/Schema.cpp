#include "records/Schema.h"

namespace records {

namespace {

// The record's own words name the columns: a supervisor's query reads like the record line.
// "record" holds the line as jsonb; "original" the line exactly as written where jsonb cannot
// hold it (a NUL character from a box: "record" then has U+FFFD in its place). The other columns
// are copies of the record's fields, for the questions a supervisor asks most.
const char* const RunsTable = R"(CREATE TABLE stb_runs (
    run uuid PRIMARY KEY,
    record jsonb NOT NULL,
    original text,
    station_name text,
    port text,
    started_at timestamptz,
    ended_at timestamptz,
    outcome text,
    box_oui text,
    box_model text,
    box_hardware text,
    box_software text,
    package_oui text,
    package_model text,
    package_hardware text,
    package_software text,
    image_sha256 text,
    received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX stb_runs_station ON stb_runs (station_name, port, started_at);
CREATE INDEX stb_runs_started ON stb_runs (started_at);
CREATE INDEX stb_runs_ended ON stb_runs (ended_at);
CREATE INDEX stb_runs_outcome ON stb_runs (outcome, started_at);
CREATE INDEX stb_runs_box ON stb_runs (box_oui, box_model, box_hardware, box_software);
CREATE INDEX stb_runs_package ON stb_runs (package_oui, package_model, package_hardware, package_software);
CREATE INDEX stb_runs_image ON stb_runs (image_sha256);
CREATE INDEX stb_runs_received ON stb_runs (received_at);
)";

// The stations' live state (stb_live: one row per station and port, updated in place) and the
// notice on the channel stb_fleet at each change of it or of stb_runs, which the live view
// listens for. See fleet/LiveSchema.h for its columns.
const char* const LiveTable = R"(CREATE TABLE IF NOT EXISTS stb_live (
    station text NOT NULL,
    instance uuid NOT NULL,
    host text NOT NULL DEFAULT '',
    port text NOT NULL DEFAULT '',
    stage text NOT NULL DEFAULT '',
    box jsonb NOT NULL DEFAULT '{}',
    download integer NOT NULL DEFAULT 0,
    flash integer NOT NULL DEFAULT 0,
    outcome text NOT NULL DEFAULT '',
    detail text NOT NULL DEFAULT '',
    problem text NOT NULL DEFAULT '',
    present boolean NOT NULL DEFAULT true,
    failures_in_row integer NOT NULL DEFAULT 0,
    counts jsonb NOT NULL DEFAULT '{}',
    started timestamptz NOT NULL DEFAULT now(),
    heartbeat timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, instance, port)
);
CREATE OR REPLACE FUNCTION stb_fleet_notify() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('stb_fleet', TG_TABLE_NAME);
    RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER stb_live_changed AFTER INSERT OR UPDATE OR DELETE ON stb_live
    FOR EACH STATEMENT EXECUTE FUNCTION stb_fleet_notify();
CREATE OR REPLACE TRIGGER stb_runs_added AFTER INSERT ON stb_runs
    FOR EACH STATEMENT EXECUTE FUNCTION stb_fleet_notify();
)";

const char* const VersionTable = "CREATE TABLE IF NOT EXISTS stb_schema (version integer NOT NULL)";

// SQLSTATE: no such table; the role may not.
const char* const UndefinedTable = "42P01";
const char* const InsufficientPrivilege = "42501";

// The version the tables are at: 0 without them, -1 when it cannot be read.
int VersionOf(Connection& connection, Answer& answer) {
    answer = connection.Run("SELECT coalesce(max(version), 0) FROM stb_schema");
    if (answer.ok && !answer.rows.empty()) {
        return std::stoi(answer.rows[0][0]);
    }
    return answer.sqlState == UndefinedTable ? 0 : -1;
}

std::string Refusal(const Answer& answer, int version) {
    if (answer.sqlState == InsufficientPrivilege) {
        return std::string(version == 0 ? "the database has no tables for the records"
                                        : "the database's tables for the records are out of "
                                          "date") +
               ", and this role may not " + (version == 0 ? "create" : "change") + " them (" +
               answer.error +
               "): the records wait until they are made (see DATABASE in the manual page)";
    }
    return "cannot prepare the database's tables: " + answer.error;
}

}  // namespace

const std::vector<SchemaStep>& SchemaSteps() {
    static const std::vector<SchemaStep> steps{{1, RunsTable}, {2, LiveTable}};
    return steps;
}

int SchemaVersion() {
    return SchemaSteps().back().version;
}

std::string SchemaSql() {
    std::string script = "BEGIN;\n" + std::string(VersionTable) + ";\n";
    for (const SchemaStep& step : SchemaSteps()) {
        script += step.sql;
    }
    script += "DELETE FROM stb_schema;\nINSERT INTO stb_schema (version) VALUES (" +
              std::to_string(SchemaVersion()) + ");\nCOMMIT;\n";
    return script;
}

bool PrepareSchema(Connection& connection, std::string& problem) {
    Answer answer;
    const int found = VersionOf(connection, answer);
    if (found >= SchemaVersion()) {
        return true;
    }
    if (found < 0) {
        problem = "cannot read the database's schema version: " + answer.error;
        return false;
    }
    const auto fail = [&](const Answer& failed, int version) {
        problem = Refusal(failed, version);
        connection.Run("ROLLBACK");
        return false;
    };
    for (const char* sql : {"BEGIN", "SELECT pg_advisory_xact_lock($1)", VersionTable}) {
        answer = std::string(sql).find("$1") != std::string::npos
                     ? connection.Run(sql, {std::to_string(SchemaLock)})
                     : connection.Run(sql);
        if (!answer.ok) {
            return fail(answer, found);
        }
    }
    // Another station may have brought the tables up to date while this one waited for the lock.
    const int current = VersionOf(connection, answer);
    if (current < 0) {
        return fail(answer, found);
    }
    for (const SchemaStep& step : SchemaSteps()) {
        if (step.version <= current) {
            continue;
        }
        answer = connection.Run(step.sql);
        if (!answer.ok) {
            return fail(answer, current);
        }
    }
    if (current < SchemaVersion()) {
        for (const std::string& sql :
             {std::string("DELETE FROM stb_schema"), "INSERT INTO stb_schema (version) VALUES (" +
                                                         std::to_string(SchemaVersion()) + ")"}) {
            answer = connection.Run(sql);
            if (!answer.ok) {
                return fail(answer, current);
            }
        }
    }
    answer = connection.Run("COMMIT");
    if (!answer.ok) {
        return fail(answer, current);
    }
    return true;
}

}  // namespace records
