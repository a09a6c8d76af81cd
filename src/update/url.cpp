/*
 * Splits a URL from the outside in: the scheme first, then fragment, query and authority, and
 * whatever is left becomes the path. parseUrl() works on one shrinking view, rest, so the order of
 * the cuts matters. Parts are checked as they are cut, and the first bad one ends the parse with
 * nothing, so a caller does not see a half-filled result. isHttpsUrl() builds its yes or no on
 * that result.
 */
#include "update/url.h"

namespace larkspire::update {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character is unreserved, a sub-delimiter, one of extra, or a valid
// percent escape.
bool validComponent(std::string_view text, std::string_view extra) {
    // Empty text passes, so a caller that needs content has to test for it.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Two more characters must follow: for "%4" the test 2 >= 2 refuses before text[2] is
            // read, while "%41" has size 3 and passes.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos)
            continue;
        return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (host.empty())
        return true;  // judged by the caller
    if (host.front() == '[') {
        // Something must stand between the brackets, so "[]" is refused at size 2. The inside is
        // judged by its characters; "[::1]" passes.
        if (host.size() < 3 || host.back() != ']')
            return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!isHex(c) && c != ':' && c != '.')
                return false;
        }
        return true;
    }
    // A colon is not in this set. An unbracketed "::1" is split by parseUrl() into host ":" and
    // port "1" and so fails here.
    return validComponent(host, "");
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
    ParsedUrl url;
    const std::size_t colon = text.find(':');
    // text[0] may be read here because a colon was found, so text is not empty.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
        return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment is cut before the query because it may contain a question mark: in "s:p#a?b"
    // the fragment is "a?b" and there is no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        if (!validComponent(*url.fragment, ":@/?"))
            return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        if (!validComponent(*url.query, ":@/?"))
            return std::nullopt;
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        url.hasAuthority = true;
        rest = rest.substr(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The slash stays with the path. Without one the path is empty.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // The last @ ends the user part. An earlier one then lies inside that part and fails its
        // check. The user part is judged but not kept.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            if (!validComponent(authority.substr(0, at), ":"))
                return std::nullopt;
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        const std::size_t portColon = authority.rfind(':');
        const std::size_t bracket = authority.rfind(']');
        // A colon starts a port only behind the closing bracket: "[::1]" has its last colon at 2
        // and the bracket at 4, so no port; in "[::1]:8443" the colon is at 5.
        if (portColon != std::string_view::npos &&
            (bracket == std::string_view::npos || portColon > bracket)) {
            host = authority.substr(0, portColon);
            const std::string_view port = authority.substr(portColon + 1);
            if (port.size() > 5)
                return std::nullopt;
            for (char c : port) {
                if (!isDigit(c))
                    return std::nullopt;
            }
            url.port = std::string(port);
        }
        if (!validHost(host))
            return std::nullopt;
        url.host = std::string(host);
    }
    if (!validComponent(rest, ":@/"))
        return std::nullopt;
    url.path = std::string(rest);
    return url;
}

bool isHttpsUrl(std::string_view text) {
    const auto url = parseUrl(text);
    return url && url->scheme == "https" && !url->host.empty();
}

}  // namespace larkspire::update
