/*
 * Reads the desk brand file from a directory, capped at 6 MiB, parses it as JSON and fills a
 * deskBrand field by field, decoding the logo and icon from Base64. An absent or null field keeps
 * its empty default, so a file holding only some of the fields still gives a brand.
 */
#include "server/desk_brand.hpp"

#include <cerrno>

#include "platform/base64.hpp"
#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace lumivar::server {

namespace {

// Two images of at most 2 MiB each in Base64, and a short name.
constexpr size_t kBrandFileLimit = 6 * 1024 * 1024;

Err readText(const json::Value& v, std::string& out) {
    if (!v.exists() || v.isNull()) return {};
    if (!v.isString()) return Error("desk brand: displayName must be a string");
    out = v.str();
    return {};
}

Err readImage(const json::Value& v, const char* name, std::string& out) {
    if (!v.exists() || v.isNull()) return {};
    if (!v.isString()) return Error(std::string("desk brand: ") + name + " must be Base64 text");
    auto bytes = base64Decode(v.str());
    if (!bytes) return Error(std::string("desk brand: ") + name + " is not valid Base64");
    out = std::move(*bytes);
    return {};
}

}  // namespace

Result<deskBrand> readDeskBrand(const std::string& directory) {
    auto content = files::readFile(files::joinPath(directory, paths::kDeskBrandFile), kBrandFileLimit);
    if (!content) {
        // Only a missing file counts as no brand; any other read failure is returned as it is.
        if (content.error().sysErrno() == ENOENT) return deskBrand{};
        return content.error();
    }
    auto doc = json::parse(*content);
    if (!doc) return Error::wrap("desk brand", doc.error());
    json::Value root = doc->root();
    deskBrand brand;
    // A file holding just null is treated like a missing one: an empty brand.
    if (root.isNull()) return brand;
    if (!root.isObject()) return Error("desk brand: expected a JSON object");
    // Fields are read in this order and the first bad one ends the read, so later fields are not
    // checked.
    if (Err e = readText(root.field("displayName"), brand.displayName)) return *e;
    if (Err e = readImage(root.field("logo"), "logo", brand.logo)) return *e;
    if (Err e = readImage(root.field("icon"), "icon", brand.icon)) return *e;
    return brand;
}

}  // namespace lumivar::server
