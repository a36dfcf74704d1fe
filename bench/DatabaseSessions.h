#pragma once

#include "bench/StationTurns.h"

// station_bench's turns with a PostgreSQL server of its own (tests/support/PgCluster, on a Unix
// socket). Each box is timed on the line as in every other turn, and each turn with the database
// is set against turns without it in the same session. Both return false when a turn failed.

// A station of `boxes` boxes with its records going to the server, in turns of three kinds,
// interleaved, `turns` of each: without --database, with it and the server up, and with it and
// the server stopped before the station starts, so that every record waits. Each turn's station
// has a name of its own; at its end the rows that reached the server under that name are counted.
bool RecordsSession(Session& session, int boxes, int turns);

// `stations` stations of `boxes` boxes side by side, on one instrument of stations × boxes lines,
// publishing their live state to the server while stb-dashboard serves it to a page open in
// headless chromium, in turns against the same stations without --database, interleaved, `turns`
// of each. The dashboard and the page stay up through every turn; each turn tells the dashboard's,
// the server's and the browser's CPU over it.
bool FleetSession(Session& session, int stations, int boxes, int turns);
