// A small absolute-URL reader for the console and stream addresses:
// "scheme://[user@]host[:port][/path][?query][#fragment]". It splits and
// checks the parts the camera rules look at and keeps the rest as text; it
// does not resolve relative references or decode the path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::camera {

struct parsedURL {
    std::string scheme;    // lower-cased
    bool hasUser = false;  // "user@" or "user:pass@" before the host
    std::string host;      // without brackets; letter case as given
    bool bracketed = false;
    std::string port;      // digits, or empty when none was given
    bool hasPort = false;  // a ":" after the host, even with nothing after it
    std::string path;      // raw, from the first "/" after the authority
    std::string query;     // raw, without "?"
    bool hasQuery = false;
    std::string fragment;  // raw, without "#"
    bool hasFragment = false;

    // scheme "://" host (bracketed for IPv6) [":" port] path ["?" query].
    std::string str() const;
};

// Nothing when the text is not an absolute URL with an authority, holds a
// control character, a bad percent escape, or a port that is not digits.
std::optional<parsedURL> parseURL(std::string_view text);

// Splits a raw query at "&" into decoded name and value pairs ("+" is a
// space); nothing when an escape is malformed or a pair holds ";".
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view raw);

// Encodes pairs sorted by name (stable for equal names), escaping everything
// but letters, digits and "-_.~".
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace lumivar::camera
