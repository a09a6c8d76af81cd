// A strict reader of absolute URLs (RFC 3986 syntax). The update code keeps the
// original text of every address and uses this only to judge it: scheme and
// host as written, no normalisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspire::update {

struct ParsedUrl {
    std::string scheme;  // as written, not lower-cased
    bool hasAuthority = false;
    std::string host;  // as written; "[…]" for an IPv6 literal
    std::string port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Nothing when text is no well-formed absolute URL (characters outside the
// URL alphabet, a space, a bad percent escape, a bad port or host, …).
std::optional<ParsedUrl> parseUrl(std::string_view text);

// The scheme is exactly "https" (case-sensitive) and the host is not empty.
bool isHttpsUrl(std::string_view text);

}  // namespace larkspire::update
