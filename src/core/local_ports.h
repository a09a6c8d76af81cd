// TCP ports on 127.0.0.1: whether one is free, one the system hands out, and
// the backend's choice of port for a launch.
#pragma once

#include <optional>
#include <set>
#include <string_view>

namespace larkspire::core {

// Nothing listens on the port and a socket can bind to it (with SO_REUSEADDR).
bool portIsFree(int port);

// The port the system gives a socket bound to port 0 (closed again), or nothing
// when no socket could be made or bound.
std::optional<int> boundEphemeralPort();

// A system-assigned port that is not 0 and is free, or nothing.
std::optional<int> ephemeralPort();

// Ports that are never chosen.
inline const std::set<int> kReservedPorts{8848};

// The port for a launch: the stored one (the text of "desktop.port", when it
// could be read) while it is valid, not excluded and free; else up to 20
// system-assigned ports; 0 when none fits.
int choosePort(std::optional<std::string_view> storedPortText, const std::set<int>& avoidPorts);

// The stored text as a port number: blanks and line ends trimmed, an optional
// sign, decimal digits; anything else is 0.
int parseStoredPort(std::string_view text);

}  // namespace larkspire::core
