#pragma once

#include <string>
#include <vector>

// What keeps the live view safe to leave running: it answers only requests that name it, and
// what it hands out as a spreadsheet cannot run as a formula.
namespace dashboard {

// Where the view listens, and the names it answers to beyond loopback's own.
struct Listen {
    std::string host = "127.0.0.1";
    int port = 8080;
};

// Reads ADDR:PORT ("127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80"; port 0: any free port);
// false when it is not one.
bool ParseListen(const std::string& text, Listen& listen);

// Whether a request's Host header names this server: "localhost", an address written as
// digits (which no DNS answer can stand behind), the listening address, or one of `names`; with
// the port listened on (absent only for port 80). Anything else is a page of another site whose
// name was pointed at this machine (DNS rebinding), and is refused.
bool HostNamesUs(const std::string& header, const Listen& listen,
                 const std::vector<std::string>& names);

// One CSV cell: quoted where it must be, and a cell that a spreadsheet would take for a
// formula (=, +, -, @, a tab or a carriage return first) made text with a leading apostrophe.
std::string CsvCell(const std::string& text);

// A JSON text that may be put inside a page's script or markup as it is: '<', '>' and '&'
// written as \u escapes, which JSON reads back as the same characters.
std::string InertJson(const std::string& json);

// The headers every answer carries.
inline constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace dashboard
