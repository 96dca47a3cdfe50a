// The device's fixture library: a read-only folder of fixture definition
// files ("<folder>/<maker folder>/<name>.qxf", XML) that the desk searches by
// manufacturer and model and fetches one at a time, to convert in the browser.
//
// The index is built once, by the first request that needs it, from the head
// of each file; requests that arrive meanwhile wait for that build and for
// nothing else. It keeps at most `maxEntries` definitions of bounded size, so
// its memory stays small whatever the folder holds. Only real folders and
// regular files are indexed: symbolic links, other files and unreadable or
// unnamed definitions are skipped. A definition is fetched by the identity
// the index gave it, never by a path the client names, and is opened again
// without following links, as a regular file under the size cap.
//
// A folder that does not exist (or is not a folder) means no library is
// installed: search and fetch then answer 404 "No fixture library is
// installed on this device". Neither holds any other lock of the web service.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace lumivar::server {

// The name of a definition, read from its <Manufacturer> and <Model>
// elements (entities decoded, white space trimmed).
struct fixtureHeading {
    std::string manufacturer;
    std::string model;
};

// Reads the heading from the text of a definition (or its head). Fails when
// an element is missing, empty, holds markup or an unknown entity, is not
// UTF-8, holds control characters or is longer than 200 bytes.
[[nodiscard]] Result<fixtureHeading> readFixtureHeading(std::string_view xml);

struct fixtureLibraryLimits {
    size_t maxEntries = 4096;       // definitions indexed; the rest are left out
    size_t maxFileBytes = 1 << 20;  // larger files are neither indexed nor served
    size_t headBytes = 16384;       // read from each file to find its heading
    size_t maxResults = 50;         // one search answers at most this many
    size_t maxQueryBytes = 200;     // a longer search text is refused
};

class fixtureLibrary {
public:
    explicit fixtureLibrary(std::string folder, fixtureLibraryLimits limits = {});

    // GET ?q=<words>&limit=<n>: the definitions whose "manufacturer model"
    // holds every word of q, ignoring letter case, sorted by manufacturer and
    // model: {"total", "truncated", "fixtures": [{"id", "manufacturer",
    // "model"}]}. An empty q lists the library from its start.
    void serveSearch(http::ResponseWriter& w, http::Request& r);

    // GET ?id=<identity from a search>: the definition's text.
    void serveDefinition(http::ResponseWriter& w, http::Request& r);

    struct entry {
        std::string id;  // "<maker folder>/<file name>"
        std::string manufacturer;
        std::string model;
        std::string searchText;  // "manufacturer model", lower case
    };
    struct index {
        bool installed = false;
        std::vector<entry> entries;  // sorted by manufacturer, then model
    };

    // The index, built on the first call.
    std::shared_ptr<const index> indexed();

private:
    std::string folder_;
    fixtureLibraryLimits limits_;
    std::once_flag once_;
    std::shared_ptr<const index> index_;
};

}  // namespace lumivar::server
