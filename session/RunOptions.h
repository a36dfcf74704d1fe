#pragma once

// The names of the program's command-line options, once: the command line registers them
// (app/CommandLine.cpp), and a station builds the command line of each box's run from them
// (station/Protocol.h). Without their dashes.
namespace option {

inline constexpr const char* Port = "port";
inline constexpr const char* ChooseFolder = "choose-folder";
inline constexpr const char* NoWindow = "no-window";
inline constexpr const char* Record = "record";
inline constexpr const char* ListPorts = "list-ports";
inline constexpr const char* Station = "station";
inline constexpr const char* Boxes = "boxes";
inline constexpr const char* Database = "database";
inline constexpr const char* StationName = "station-name";
inline constexpr const char* SendRecords = "send-records";
// How a station runs each box; nobody types them.
inline constexpr const char* Events = "events";
inline constexpr const char* AfterBox = "after-box";
inline constexpr const char* ImageSha256 = "image-sha256";
// The run's id in its record, chosen by the station so that a run is recorded once.
inline constexpr const char* Run = "run";

}  // namespace option
