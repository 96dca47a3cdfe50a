// The fixture library over small temporary folders (search, limits, the
// refusals of the definition route) and once over the installed package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/json.hpp"
#include "server/fixture_library.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using support::makeRequest;
using support::RecordingResponseWriter;

// The installed package folder; the last test reads it directly and skips itself when this path is
// not a folder.
constexpr const char* kRealLibrary = "/usr/share/qlcplus/fixtures";

// Manufacturer and model are pasted in without escaping, so callers can pass entity references
// such as &amp; or raw markup and check how the index decodes them. The Dimmer channel line is the
// same in every definition.
std::string definition(const std::string& manufacturer, const std::string& model) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FixtureDefinition>\n <Manufacturer>" + manufacturer +
           "</Manufacturer>\n <Model>" + model +
           "</Model>\n <Channel Name=\"Dimmer\" Preset=\"IntensityDimmer\"/>\n"
           "</FixtureDefinition>\n";
}

// Missing parent folders are created first. The unnamed ofstream is destroyed at the end of the
// statement, which flushes and closes it, so the content is on disk before the next line runs.
void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Routes the way the server does: a target that starts with the definition path goes to
// serveDefinition, and anything else goes to serveSearch. rfind with position 0 only checks that
// prefix. The returned recorder holds the status, headers and body.
RecordingResponseWriter call(fixtureLibrary& lib, const std::string& target, const std::string& method = "GET") {
    http::Request r = makeRequest(method, target, {});
    RecordingResponseWriter w;
    if (target.rfind("/api/fixture-library/definition", 0) == 0)
        lib.serveDefinition(w, r);
    else
        lib.serveSearch(w, r);
    return w;
}

// "manufacturer|model" of each result, and the total.
std::pair<std::vector<std::string>, int64_t> results(const RecordingResponseWriter& w) {
    // A body that is not JSON gives one sentinel entry and a total of -1. The expectations then
    // fail with a readable value instead of the test crashing.
    auto doc = json::parse(w.body());
    if (!doc) return {{"<unparsable>"}, -1};
    std::vector<std::string> out;
    const json::Value list = doc->root().get("fixtures");
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back(list.at(i).get("manufacturer").str() + "|" + list.at(i).get("model").str());
    // A missing or non-integer total also becomes -1.
    return {out, doc->root().get("total").asInt64().value_or(-1)};
}

// Four definitions that belong in the index, plus six entries that must be left out. The library
// folder sits inside the temporary folder, so the "outside" folder is its sibling and can only be
// reached through a link or "..".
struct SmallLibrary {
    support::TempDir dir;
    // Initialised after dir because members are built in declaration order; putting folder first
    // would call file() on a TempDir that does not exist yet.
    std::string folder = dir.file("fixtures");
    SmallLibrary() {
        put(folder + "/Generic/Generic-Dimmer.qxf", definition("Generic", "Dimmer"));
        put(folder + "/Generic/Generic-RGB.qxf", definition("Generic", "RGB Par"));
        put(folder + "/American_DJ/American-DJ-Mega-Par.qxf", definition("American DJ", "Mega Par Profile"));
        // The model uses a named and a numeric entity. The search expectations compare against the
        // decoded text, whose last character appears as the two UTF-8 bytes written in the cases.
        put(folder + "/Cameo/Cameo-Flat-Par.qxf", definition("Cameo", "Flat PAR Can &amp; Bar &#233;"));
        // Left out of the index: no heading, another extension, a link, a
        // file at the top level and one over the size cap.
        put(folder + "/Broken/Broken.qxf", "<FixtureDefinition><Model>Lost</Model>");
        put(folder + "/Generic/notes.txt", definition("Generic", "Notes"));
        // Lies outside the library folder; the two links below point into it, one as a folder link
        // and one as a file link.
        put(dir.file("outside/Secret.qxf"), definition("Outside", "Secret"));
        fs::create_directory_symlink(dir.file("outside"), folder + "/Linked");
        fs::create_symlink(dir.file("outside/Secret.qxf"), folder + "/Generic/Linked.qxf");
        put(folder + "/FixturesMap.xml", "<map/>");
        // 4096 padding spaces push this file past the 2048-byte maxFileBytes that the search test
        // sets.
        put(folder + "/Huge/Huge-Wall.qxf", definition("Huge", "Wall") + std::string(4096, ' '));
    }
};

TEST(FixtureLibrary, SearchesManufacturerAndModelIgnoringCase) {
    SmallLibrary s;
    fixtureLibraryLimits limits;
    // The ordinary definitions are a few hundred bytes, so only Huge crosses this cap.
    limits.maxFileBytes = 2048;
    fixtureLibrary lib(s.folder, limits);
    struct Case {
        const char* target;
        std::vector<std::string> found;
        int64_t total;
    };
    // Expected lists are in manufacturer-then-model order. Every query word must match: "generic
    // par" finds only RGB Par, not Dimmer. Both %20 and + decode to a space. With limit=2 only two
    // entries come back, but total still counts all three matches. The last four queries confirm
    // that the excluded entries are not in the index.
    const Case cases[] = {
        {"/api/fixture-library",
         {"American DJ|Mega Par Profile", "Cameo|Flat PAR Can & Bar \xC3\xA9", "Generic|Dimmer", "Generic|RGB Par"},
         4},
        {"/api/fixture-library?q=PAR",
         {"American DJ|Mega Par Profile", "Cameo|Flat PAR Can & Bar \xC3\xA9", "Generic|RGB Par"},
         3},
        {"/api/fixture-library?q=generic%20par", {"Generic|RGB Par"}, 1},
        {"/api/fixture-library?q=american+dj", {"American DJ|Mega Par Profile"}, 1},
        {"/api/fixture-library?q=%C3%89", {"Cameo|Flat PAR Can & Bar \xC3\xA9"}, 1},
        {"/api/fixture-library?q=par&limit=2",
         {"American DJ|Mega Par Profile", "Cameo|Flat PAR Can & Bar \xC3\xA9"},
         3},
        {"/api/fixture-library?q=moving", {}, 0},
        {"/api/fixture-library?q=secret", {}, 0},
        {"/api/fixture-library?q=lost", {}, 0},
        {"/api/fixture-library?q=wall", {}, 0},
        {"/api/fixture-library?q=notes", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RecordingResponseWriter w = call(lib, c.target);
        // Stops this case before trying to parse a failure body.
        ASSERT_EQ(w.status(), 200) << w.body();
        EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
        auto [found, total] = results(w);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(total, c.total);
    }
}

TEST(FixtureLibrary, RefusesBadSearchesAndFetchesOnlyIndexedDefinitions) {
    SmallLibrary s;
    fixtureLibrary lib(s.folder);
    struct Case {
        const char* target;
        int status;
        std::string body;
    };
    // Every refused definition id gets the same 404 text: no id, an unknown file, "..", a folder
    // link, a file link, an encoded absolute path, and a file with another extension. So the
    // response never shows which rule refused it. Only the indexed id returns 200, with the file's
    // exact bytes.
    const Case cases[] = {
        {"/api/fixture-library?limit=0", 400, "limit must be a whole number from 1 to 50\n"},
        {"/api/fixture-library?limit=51", 400, "limit must be a whole number from 1 to 50\n"},
        {"/api/fixture-library?limit=2x", 400, "limit must be a whole number from 1 to 50\n"},
        {"/api/fixture-library?q=%FF", 400, "The search text is too long\n"},
        {"/api/fixture-library/definition", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Generic/Nothing.qxf", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=../outside/Secret.qxf", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Generic/../../outside/Secret.qxf", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Linked/Secret.qxf", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Generic/Linked.qxf", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=%2Fetc%2Fpasswd", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Generic/notes.txt", 404, "Unknown fixture definition\n"},
        {"/api/fixture-library/definition?id=Generic/Generic-RGB.qxf", 200, definition("Generic", "RGB Par")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RecordingResponseWriter w = call(lib, c.target);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
    }
    // The search route refuses methods other than GET.
    EXPECT_EQ(call(lib, "/api/fixture-library", "POST").status(), 405);
    EXPECT_EQ(call(lib, "/api/fixture-library/definition?id=Generic/Generic-RGB.qxf").headers().get("Content-Type"),
              "application/xml; charset=utf-8");

    // A definition swapped for a link after indexing is not followed.
    fs::remove(s.folder + "/Generic/Generic-Dimmer.qxf");
    fs::create_symlink(s.dir.file("outside/Secret.qxf"), s.folder + "/Generic/Generic-Dimmer.qxf");
    RecordingResponseWriter swapped = call(lib, "/api/fixture-library/definition?id=Generic/Generic-Dimmer.qxf");
    EXPECT_EQ(swapped.status(), 404);
    EXPECT_EQ(swapped.body(), "The fixture definition is no longer readable\n");
}

// An absent path and a regular file both count as no library, and both routes say so.
TEST(FixtureLibrary, MissingFolderMeansNoLibrary) {
    support::TempDir dir;
    put(dir.file("plain-file"), "x");
    for (const std::string& folder : {dir.file("absent"), dir.file("plain-file")}) {
        fixtureLibrary lib(folder);
        for (const char* target : {"/api/fixture-library?q=par", "/api/fixture-library/definition?id=Generic/A.qxf"}) {
            SCOPED_TRACE(folder + " " + target);
            RecordingResponseWriter w = call(lib, target);
            EXPECT_EQ(w.status(), 404);
            EXPECT_EQ(w.body(), "No fixture library is installed on this device\n");
        }
    }
}

// 30 files against a cap of 12. The total reports the 12 entries that were indexed, not the 30
// files on disk.
TEST(FixtureLibrary, IndexKeepsAtMostItsEntryLimit) {
    support::TempDir dir;
    for (int i = 0; i < 30; ++i)
        put(dir.file("fixtures/Maker/Model-" + std::to_string(i) + ".qxf"),
            definition("Maker", "Model " + std::to_string(i)));
    fixtureLibraryLimits limits;
    limits.maxEntries = 12;
    fixtureLibrary lib(dir.file("fixtures"), limits);
    EXPECT_EQ(lib.indexed()->entries.size(), 12u);
    auto [found, total] = results(call(lib, "/api/fixture-library?q=maker&limit=5"));
    EXPECT_EQ(found.size(), 5u);
    EXPECT_EQ(total, 12);
}

// Surrounding whitespace is trimmed, and named and numeric entities are decoded. NUL and surrogate
// code points, unknown entities, markup, invalid UTF-8, control characters and a 201-character
// model are each refused with their own message.
TEST(FixtureHeading, ReadsOrRefusesTheNames) {
    struct Case {
        std::string xml;
        std::string manufacturer;  // empty: refused with `refusal`
        std::string model;
        std::string refusal;
    };
    const Case cases[] = {
        {definition("  Robe  ", "\n Robin 600 LEDWash "), "Robe", "Robin 600 LEDWash", ""},
        {definition("Eurolite", "BL63 10&quot; LED Bar"), "Eurolite", "BL63 10\" LED Bar", ""},
        {definition("A&#x26;B", "&lt;x&gt; &apos;y&apos;"), "A&B", "<x> 'y'", ""},
        {"<Model>Par</Model>", "", "", "the definition names no Manufacturer"},
        {"<Manufacturer>Generic</Manufacturer>", "", "", "the definition names no Model"},
        {"<Manufacturer>Generic", "", "", "the definition's Manufacturer is not closed"},
        {definition("Generic", "  "), "", "", "the definition's Model is empty"},
        {definition("Gen<b>eric</b>", "Par"), "", "", "the definition's Manufacturer holds markup"},
        {definition("Generic", "Par &nbsp;"), "", "", "the definition's Model holds an unknown entity"},
        {definition("Generic", "Par &#0;"), "", "", "the definition's Model holds an unknown entity"},
        {definition("Generic", "Par &#xD800;"), "", "", "the definition's Model holds an unknown entity"},
        {definition("Generic", "Par \xFF"), "", "", "the definition's Model is not UTF-8"},
        {definition("Generic", "Par\x01"), "", "", "the definition's Model holds control characters"},
        {definition("Generic", std::string(201, 'x')), "", "", "the definition's Model is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        auto heading = readFixtureHeading(c.xml);
        // An empty expected manufacturer marks a case that must be refused.
        if (c.manufacturer.empty()) {
            ASSERT_FALSE(heading);
            EXPECT_EQ(heading.error().message(), c.refusal);
        } else {
            ASSERT_TRUE(heading) << heading.error().message();
            EXPECT_EQ(heading->manufacturer, c.manufacturer);
            EXPECT_EQ(heading->model, c.model);
        }
    }
}

// The installed package: every definition is indexed under the names its
// XML gives, and a found definition comes back whole.
TEST(FixtureLibrary, IndexesTheInstalledPackage) {
    if (!fs::is_directory(kRealLibrary)) GTEST_SKIP() << "the fixture package is not installed";
    fixtureLibrary lib(kRealLibrary);
    const auto idx = lib.indexed();
    // Only a lower bound, so the test holds across package contents.
    EXPECT_GE(idx->entries.size(), 1300u);
    // %22 decodes to the double quote that the model's &quot; entity becomes.
    auto [found, total] = results(call(lib, "/api/fixture-library?q=talent%2010%22%20led%20bar"));
    EXPECT_EQ(found, std::vector<std::string>{"Talent|BL63 10\" LED Bar"});
    auto [many, manyTotal] = results(call(lib, "/api/fixture-library?q=par"));
    // With no limit the page holds at most 50 results, while the total counts every match.
    EXPECT_EQ(many.size(), 50u);
    EXPECT_GT(manyTotal, 50);

    auto hit = std::find_if(idx->entries.begin(), idx->entries.end(),
                            [](const auto& e) { return e.manufacturer == "American DJ" && e.model == "12P Hex IP"; });
    ASSERT_NE(hit, idx->entries.end());
    RecordingResponseWriter w = call(lib, "/api/fixture-library/definition?id=" + hit->id);
    ASSERT_EQ(w.status(), 200);
    // The id is a path relative to the library folder; the served body must match the file byte
    // for byte.
    std::ifstream file(std::string(kRealLibrary) + "/" + hit->id, std::ios::binary);
    EXPECT_EQ(w.body(), std::string(std::istreambuf_iterator<char>(file), {}));
}

}  // namespace
}  // namespace lumivar::server
