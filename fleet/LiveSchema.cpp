/*
 * Holds the statements that make stb_live and the triggers that announce changes, and runs them as
 * one transaction. Each trigger fires once per statement, not per row, sending the table's name on
 * stb_fleet; IF NOT EXISTS and OR REPLACE let the text run again on a schema that has it.
 */
#include "fleet/LiveSchema.h"

#include "fleet/Pg.h"

namespace fleet {

const char* const LiveSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS stb_live (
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
)sql";

bool CreateLiveTable(PGconn* connection, std::string& error) {
    // PQexec runs the statements in order and stops at the first error; BEGIN and COMMIT make it
    // all or nothing, and ROLLBACK ends the failed transaction so the connection can be used
    // again.
    Result result(PQexec(connection, (std::string("BEGIN;") + LiveSchemaSql + "COMMIT;").c_str()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        error = PQerrorMessage(connection);
        Result rollback(PQexec(connection, "ROLLBACK"));
        return false;
    }
    return true;
}

}  // namespace fleet
