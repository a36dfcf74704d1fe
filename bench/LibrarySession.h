#pragma once

#include "bench/StationTurns.h"

// station_bench's turns of a station on a package library: one headless station of `boxes`
// boxes given the boxes' package alone, against the same station given a library that holds
// that package and one of another model, so that each box's run chooses its package by what the
// box says it is. The turns are interleaved, `turns` of each, every other turn the other way
// round. Each box is timed on the line as in every other turn and set against the median box
// on the package alone. Each line's image is checked against the boxes' own model's, and each
// turn's records (--record) for boxes upgraded with the package the turn gave them. stb-sim
// --lines plays one identity on all its lines, so every box is of that one model. False when a
// turn failed, or a box did not receive its own model's image whole or was not so recorded.
bool LibrarySession(Session& session, int boxes, int turns);
