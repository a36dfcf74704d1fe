/*
 * Checks and escapes what crosses the live view's web edge. SplitHostPort cuts an address into
 * host and port text for both ParseListen and HostNamesUs, and ParsePort then reads the port with
 * a different lowest value for each: 0 for listening, 1 in a request. CsvCell and InertJson stand
 * apart, each mapping one string to another.
 */
#include "dashboard/WebSafety.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dashboard {
namespace {

// Takes its argument by value and returns the changed copy; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The length test comes first, so "000080" is refused though it reads as 80. The number must fill
// the whole text ("80x" fails) and lie in lowest..65535 ("65536" and "-1" fail).
bool ParsePort(const std::string& text, int& port, int lowest = 1) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
        value > 65535) {
        return false;
    }
    port = value;
    return true;
}

// Splits "name:port", "[v6]:port", "name" or "[v6]"; the host keeps no brackets.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (rest.empty()) {
            port.clear();
            return true;
        }
        if (rest.front() != ':') {
            return false;
        }
        port = rest.substr(1);
        return true;
    }
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') != colon) {
        return false;  // a bare IPv6 address needs its brackets
    }
    host = colon == std::string::npos ? text : text.substr(0, colon);
    port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    return true;
}

// Needs exactly four dot-separated parts of one to three digits, each at most 255: "1.2.3" and
// "1..2.3" fail, "010" counts as 10, and an empty host gives one empty part.
bool IsIPv4(const std::string& host) {
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(),
                         [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        start = dot + 1;
        if (dot == host.size()) {
            break;
        }
    }
    return parts == 4;
}

// Checks characters, not structure; a colon reaches here only from a bracketed header, since
// SplitHostPort splits an unbracketed host at its single colon.
bool IsIPv6(const std::string& host) {
    return !host.empty() && host.find(':') != std::string::npos &&
           std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

}  // namespace

bool ParseListen(const std::string& text, Listen& listen) {
    std::string host;
    std::string port;
    if (!SplitHostPort(text, host, port) || host.empty() || !ParsePort(port, listen.port, 0)) {
        return false;
    }
    listen.host = host;
    return true;
}

bool HostNamesUs(const std::string& header, const Listen& listen,
                 const std::vector<std::string>& names) {
    std::string host;
    std::string portText;
    if (!SplitHostPort(header, host, portText) || host.empty()) {
        return false;
    }
    // No port means 80, so against port 8080 "localhost" is refused and "localhost:8080" accepted.
    int port = 80;
    if (!portText.empty() && !ParsePort(portText, port)) {
        return false;
    }
    if (port != listen.port) {
        return false;
    }
    host = Lower(host);
    // "LocalHost.:8080" matches as "localhost"; only the header's dot is trimmed, not those in
    // names.
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host == "localhost" || IsIPv4(host) || IsIPv6(host) || host == Lower(listen.host)) {
        return true;
    }
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return Lower(name) == host; });
}

std::string CsvCell(const std::string& text) {
    std::string cell = text;
    if (!cell.empty() && (cell.front() == '=' || cell.front() == '+' || cell.front() == '-' ||
                          cell.front() == '@' || cell.front() == '\t' || cell.front() == '\r')) {
        // The apostrophe goes in before the quoting test, so "=1,2" becomes "'=1,2" and is then
        // quoted for its comma.
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string quoted = "\"";
    for (const char c : cell) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

std::string InertJson(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (const char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace dashboard
