#pragma once

// The stations' live state, as the live view reads it: the table stb_live, one row per station
// and port, updated in place (the station's own row has the port ''), and a notice on the
// channel stb_fleet whenever it or stb_runs changes, so that a reader need not poll.
//
//   station, instance   the station's name and the id of this start of it
//   host                the PC it runs on: a restarted station replaces its own old rows
//   port                the port's device name; '' for the station's own row
//   stage, box, download, flash, outcome, detail, problem, present, failures_in_row
//                       what the port's tile shows; failures_in_row counts the last boxes that
//                       failed one after the other
//   counts              the session's counts (the station's row) or the port's
//   heartbeat           the server's now() at the last write: a PC's clock plays no part
namespace fleet {

// The table and its notices are the records' schema version 2 (records/Schema.cpp).

// The channel on which the server tells of a change; the payload is the table's name.
inline constexpr const char* FleetChannel = "stb_fleet";

// How often a station stamps its heartbeat, and how long without one before the view calls it
// offline.
inline constexpr int HeartbeatSeconds = 5;
inline constexpr int OfflineSeconds = 15;

// Failures in a row on one port after which the view asks for the cable or fixture to be
// checked.
inline constexpr int FailuresToCheck = 3;

// A record says "alreadyCurrent": true for a box that already ran the package's software; a record
// written before that field was added tells it only by its refusal's notice.
inline constexpr const char* AlreadyCurrentNotice = "This STB software version is final !!";

}  // namespace fleet
