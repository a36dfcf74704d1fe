#pragma once

#include <string>
#include <vector>

#include "records/Database.h"

// The tables the records go to, made on first use and brought up to date by a schema version.
//
//   stb_schema   one row: the version the tables are at
//   stb_runs     one row per box run (see Schema.cpp for its columns)
//
// Each step of the schema has its version; a database at an older version gets the steps after
// it, all in one transaction under an advisory lock, so that stations that start at once wait
// for each other instead of creating the same table twice. A site may create the tables itself
// and give the stations a role that may only insert and read: the manual page's DATABASE section
// gives the SQL (SchemaSql()) and the grants.
namespace records {

struct SchemaStep {
    int version;
    std::string sql;
};

// Every step, oldest first.
const std::vector<SchemaStep>& SchemaSteps();
// The version that the last step brings the tables to.
int SchemaVersion();
// The SQL of every step and the version's row, as one script, for a site that creates the
// tables itself.
std::string SchemaSql();

// The advisory lock that the steps are taken under (pg_advisory_xact_lock).
inline constexpr long long SchemaLock = 0x5354425f52554e53;  // "STB_RUNS"

// Brings the tables to SchemaVersion(), creating them where there are none. A database already
// there (or further: a newer program's steps only add) is only read, so a role without the right
// to create works as long as the tables were made for it. False, with `problem`, when the tables
// are missing or out of date and cannot be brought up to date.
bool PrepareSchema(Connection& connection, std::string& problem);

}  // namespace records
