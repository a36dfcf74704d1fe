#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/Database.h"

// One line of a record file as the database takes it: a box run's record becomes a row of
// stb_runs; a station's summary is no run and stays in the file alone; anything else (a line
// changed by hand, cut short, or not JSON at all) is reported and left out.
namespace records {

enum class LineKind { Run, Summary, Broken };

struct RunLine {
    LineKind kind = LineKind::Broken;
    // Broken: why, in a few words ("not JSON", "its run is not a UUID").
    std::string problem;
    // Run: the run's id (the line's "run"; for a line written before runs had one, an id made
    // from the line's bytes, so that it too arrives once), lowercase with hyphens.
    std::string run;
    // Run: the line as jsonb takes it, and the line as written where jsonb cannot hold it (a NUL
    // character; the jsonb then has U+FFFD in its place), else nothing.
    std::string record;
    Parameter original;
    // Run: the values of RunColumns(), in their order.
    std::vector<Parameter> columns;
};

// The columns of stb_runs that are copied from the record, after run, record and original.
const std::vector<const char*>& RunColumns();

// Reads one line, without its line feed.
RunLine ReadRunLine(std::string_view line);

}  // namespace records
