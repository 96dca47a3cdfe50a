// The static file server over a small fixture tree.
#include <gtest/gtest.h>

#include "platform/file_server.hpp"
#include "support/http_recorder.hpp"

namespace lumivar::http {
namespace {

using support::makeRequest;
using support::RecordingResponseWriter;

// 2026-01-01T00:00:00Z
constexpr int64_t kModified = 1767225600;
// The HTTP-date text of kModified, expected in Last-Modified and used in the conditional cases.
constexpr const char* kModifiedText = "Thu, 01 Jan 2026 00:00:00 GMT";

// Each entry gives path, contents, modification time and ETag. "logo.PNG" checks that extension
// matching ignores case, "blob.bin" has time 0, and "other/secret.txt" lies outside the served
// sub-tree.
const embedded::File kFiles[] = {
    {"web/index.html", "<!doctype html><title>desk</title>", kModified, "\"idx-1\""},
    {"web/app.js", "console.log('x');", kModified, "\"app-1\""},
    {"web/style.css", "body{}", kModified, "\"css-1\""},
    {"web/data/venue.json", "0123456789", kModified, "\"json-1\""},
    {"web/logo.PNG", std::string_view("\x89PNG\r\n\x1a\n\0\0", 10), kModified, "\"png-1\""},
    {"web/blob.bin", "?", 0, "\"bin-1\""},
    {"other/secret.txt", "not served", kModified, "\"s\""},
};

const embedded::Tree& tree() {
    // Built once on first use; sub("web") roots the tree at web/, so paths are relative to it and
    // other/ cannot be reached.
    static const embedded::Tree t = embedded::Tree(kFiles).sub("web");
    return t;
}

// Builds a request for method and path and serves the tree at r.path; the recorder holds status,
// headers and body.
RecordingResponseWriter get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& method = "GET") {
    RecordingResponseWriter w;
    Request r = makeRequest(method, path, std::move(headers));
    serveTree(w, r, tree(), r.path);
    return w;
}

TEST(FileServer, ServesFilesWithTypeTagAndDate) {
    struct Case {
        const char* path;
        const char* type;
        std::string_view body;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", kFiles[0].data},
        {"/index.html", "text/html; charset=utf-8", kFiles[0].data},
        {"/app.js", "text/javascript; charset=utf-8", kFiles[1].data},
        {"/style.css", "text/css; charset=utf-8", kFiles[2].data},
        {"/data/venue.json", "application/json", kFiles[3].data},
        {"/logo.PNG", "image/png", kFiles[4].data},
        {"/blob.bin", "application/octet-stream", kFiles[5].data},
    };
    // Each file must have its type, an exact Content-Length, "Accept-Ranges: bytes" and a
    // non-empty ETag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto w = get(c.path);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.headers().get("Content-Type"), c.type);
        EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(w.headers().get("Accept-Ranges"), "bytes");
        EXPECT_FALSE(w.headers().get("ETag").empty());
    }
    EXPECT_EQ(get("/app.js").headers().get("Last-Modified"), kModifiedText);
    // Time 0 counts as unknown, so no Last-Modified is sent.
    EXPECT_FALSE(get("/blob.bin").headers().has("Last-Modified"));  // no known time
}

TEST(FileServer, MissingFilesFoldersAndOtherTreesAre404) {
    // Directories with or without a slash, escapes from the tree and paths with "." or ".." or
    // empty segments all get 404 rather than being cleaned up.
    for (const char* path : {"/missing.js", "/data", "/data/", "/../other/secret.txt", "/secret.txt", "/./app.js",
                             "//app.js", "/data/../app.js"}) {
        auto w = get(path);
        EXPECT_EQ(w.status(), 404) << path;
        EXPECT_EQ(w.body(), "404 page not found\n") << path;
    }
}

TEST(FileServer, HeadSendsTheHeaderFieldsWithoutBody) {
    // HEAD reports the full Content-Length and type with an empty body.
    auto w = get("/app.js", {}, "HEAD");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(kFiles[1].data.size()));
    EXPECT_EQ(w.headers().get("Content-Type"), "text/javascript; charset=utf-8");

    auto post = get("/app.js", {}, "POST");
    EXPECT_EQ(post.status(), 405);
    // POST gets 405 naming the two allowed methods.
    EXPECT_EQ(post.headers().get("Allow"), "GET, HEAD");
}

TEST(FileServer, ConditionalRequests) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {"matching tag", {{"If-None-Match", "\"app-1\""}}, 304},
        {"weak form of the tag", {{"If-None-Match", "W/\"app-1\""}}, 304},
        {"tag in a list", {{"If-None-Match", "\"old\", \"app-1\""}}, 304},
        {"any tag", {{"If-None-Match", "*"}}, 304},
        {"other tag", {{"If-None-Match", "\"old\""}}, 200},
        {"same date", {{"If-Modified-Since", kModifiedText}}, 304},
        {"later date", {{"If-Modified-Since", "Fri, 02 Jan 2026 00:00:00 GMT"}}, 304},
        {"earlier date", {{"If-Modified-Since", "Wed, 31 Dec 2025 23:59:59 GMT"}}, 200},
        {"date in RFC 850 form", {{"If-Modified-Since", "Thursday, 01-Jan-26 00:00:00 GMT"}}, 304},
        {"date in asctime form", {{"If-Modified-Since", "Thu Jan  1 00:00:00 2026"}}, 304},
        {"unreadable date", {{"If-Modified-Since", "yesterday"}}, 200},
        {"tag decides over date", {{"If-None-Match", "\"old\""}, {"If-Modified-Since", kModifiedText}}, 200},
        {"If-Match fails", {{"If-Match", "\"old\""}}, 412},
        {"If-Match weak never matches", {{"If-Match", "W/\"app-1\""}}, 412},
        {"If-Match holds", {{"If-Match", "\"app-1\""}}, 200},
        {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", "Wed, 31 Dec 2025 00:00:00 GMT"}}, 412},
        {"If-Unmodified-Since same", {{"If-Unmodified-Since", kModifiedText}}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = get("/app.js", c.headers);
        EXPECT_EQ(w.status(), c.status);
        // A 304 carries the ETag but no body and no Content-Type.
        if (c.status == 304) {
            EXPECT_EQ(w.body(), "");
            EXPECT_EQ(w.headers().get("ETag"), "\"app-1\"");
            EXPECT_FALSE(w.headers().has("Content-Type"));
        }
        if (c.status == 200) {
            EXPECT_EQ(w.body(), kFiles[1].data);
        }
    }
}

TEST(FileServer, ByteRanges) {
    // "/data/venue.json" holds "0123456789".
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
        {"suffix longer than the file", {{"Range", "bytes=-50"}}, 206, "0123456789", "bytes 0-9/10"},
        {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        {"start past the file", {{"Range", "bytes=10-"}}, 416, "Requested range not satisfiable\n", "bytes */10"},
        {"several ranges: whole file", {{"Range", "bytes=0-1, 4-5"}}, 200, "0123456789", ""},
        {"malformed: whole file", {{"Range", "bytes=5-2"}}, 200, "0123456789", ""},
        {"other unit: whole file", {{"Range", "items=0-1"}}, 200, "0123456789", ""},
        {"If-Range with the tag", {{"Range", "bytes=0-0"}, {"If-Range", "\"json-1\""}}, 206, "0", "bytes 0-0/10"},
        {"If-Range with another tag", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
        {"If-Range with the date", {{"Range", "bytes=1-1"}, {"If-Range", kModifiedText}}, 206, "1", "bytes 1-1/10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = get("/data/venue.json", c.headers);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(w.headers().get("Content-Range"), c.contentRange);
        // A 416 body is the error text, so its Content-Length is not compared.
        if (c.status != 416) {
            EXPECT_EQ(w.headers().get("Content-Length"), std::to_string(std::string(c.body).size()));
        }
    }
    // HEAD with a range still answers 206: bytes 2 to 4 give a Content-Length of 3 and no body.
    auto head = get("/data/venue.json", {{"Range", "bytes=2-4"}}, "HEAD");
    EXPECT_EQ(head.status(), 206);
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(head.headers().get("Content-Length"), "3");
}

TEST(FileServer, HTTPDates) {
    EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // All three accepted date forms must parse to the same value.
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_EQ(parseHTTPDate(text), std::optional<int64_t>(784111777)) << text;
    }
    // Trailing text after a valid date makes the whole value unreadable.
    EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace lumivar::http
