/*
 * Builds and serves a searchable index of fixture definition files kept one maker folder deep. The
 * first call to indexed() walks the folder, reads only the head of each candidate file, pulls its
 * Manufacturer and Model text through a small XML entity decoder, and keeps a sorted, lower-cased
 * search key for each entry. Search filters that shared index by words and caps the listed
 * results. Fetch looks up the requested id in the index and only then opens the file again, by
 * descriptor and without following links, reading all of it.
 */
#include "server/fixture_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace lumivar::server {

namespace {

// Limit on the decoded, trimmed name; the raw text may be up to six times this before decoding, so
// entity-heavy names are not cut short before they shrink.
constexpr size_t kMaxNameBytes = 200;
constexpr const char* kNotInstalled = "No fixture library is installed on this device";

// Decodes one entity at the start of s ("&amp;", "&#233;", "&#xE9;"), which
// is `used` bytes long. False for anything else.
bool decodeEntity(std::string_view s, std::string& out, size_t& used) {
    const size_t end = s.find(';');
    // The longest accepted form, "&#x10FFFF;", has its ';' at offset 9, so a ';' further away
    // cannot end a valid entity.
    if (end == std::string_view::npos || end > 10) return false;
    // The name drops the '&' and ';': "&#233;" gives "#233" with used = 6.
    const std::string_view name = s.substr(1, end - 1);
    used = end + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : kNamed) {
        if (name == n) {
            out += c;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    // Only a lower-case 'x' marks hex; "&#X41;" leaves "X41" as decimal digits, which from_chars
    // rejects.
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    uint32_t code = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // The end-pointer check rejects trailing characters, such as "#12a".
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    // NUL, values beyond the Unicode range and surrogate halves are refused rather than encoded.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    text::appendRune(out, static_cast<char32_t>(code));
    return true;
}

// The text between <tag> and </tag>, decoded and trimmed.
Result<std::string> elementText(std::string_view xml, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    // Only the first exact "<tag>" is used; a tag written with attributes does not match and
    // counts as missing.
    const size_t start = xml.find(open);
    if (start == std::string_view::npos) return Error("the definition names no " + std::string(tag));
    const size_t from = start + open.size();
    const size_t end = xml.find(close, from);
    if (end == std::string_view::npos) return Error("the definition's " + std::string(tag) + " is not closed");
    const std::string_view raw = xml.substr(from, end - from);
    if (raw.size() > kMaxNameBytes * 6) return Error("the definition's " + std::string(tag) + " is too long");
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        // Any '<' before the closing tag, such as a nested element, comment or CDATA, is refused
        // instead of being read as text.
        if (raw[i] == '<') return Error("the definition's " + std::string(tag) + " holds markup");
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        size_t used = 0;
        if (!decodeEntity(raw.substr(i), out, used))
            return Error("the definition's " + std::string(tag) + " holds an unknown entity");
        i += used;
    }
    if (!text::validUTF8(out)) return Error("the definition's " + std::string(tag) + " is not UTF-8");
    std::string trimmed(text::trimSpace(out));
    if (trimmed.empty()) return Error("the definition's " + std::string(tag) + " is empty");
    if (trimmed.size() > kMaxNameBytes) return Error("the definition's " + std::string(tag) + " is too long");
    // Checked on the trimmed text, so only bytes that trimming kept count; a tab inside the name
    // is refused.
    if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return Error("the definition's " + std::string(tag) + " holds control characters");
    return trimmed;
}

// A descriptor closed when it goes out of scope.
struct fdGuard {
    int fd;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens <folder>/<maker>/<file> without following a link at either level and
// reads it when it is a regular file of at most `cap` bytes; reads only its
// first `head` bytes when head is not zero.
Result<std::string> readDefinition(const std::string& folder, const std::string& id, size_t cap, size_t head) {
    // The id is split at its first slash: the maker folder is the part before it, the file name
    // everything after.
    const size_t slash = id.find('/');
    if (slash == std::string::npos) return Error("Unknown fixture definition");
    fdGuard root{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) return Error(kNotInstalled);
    fdGuard maker{::openat(root.fd, id.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (maker.fd < 0) return Error("The fixture definition is no longer readable");
    // O_NONBLOCK keeps the open of a FIFO from blocking before fstat can reject it as not a
    // regular file.
    fdGuard file{::openat(maker.fd, id.substr(slash + 1).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Error("The fixture definition is no longer readable");
    if (static_cast<uint64_t>(st.st_size) > cap) return Error("The fixture definition is too large");
    // With head 16384 and a 3000-byte file, want is 3000; with head 0 the whole file is wanted.
    const size_t want = head != 0 ? std::min<size_t>(head, static_cast<size_t>(st.st_size)) : st.st_size;
    std::string out(want, '\0');
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(file.fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error stops the loop early; the checks below decide whether a short
        // read is acceptable.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    // A full read must match the size fstat gave, so a file that shrank while being read is
    // refused; a head read may be short.
    if (head == 0 && got != static_cast<size_t>(st.st_size)) return Error("The fixture definition changed while read");
    return out;
}

bool isRealFolder(const std::filesystem::directory_entry& e) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not a real folder; an error
    // gives a type that is not a directory.
    return e.symlink_status(ec).type() == std::filesystem::file_type::directory;
}

bool isDefinitionFile(const std::filesystem::directory_entry& e, size_t cap) {
    std::error_code ec;
    if (e.symlink_status(ec).type() != std::filesystem::file_type::regular) return false;
    if (e.path().extension() != ".qxf") return false;
    const auto size = e.file_size(ec);
    return !ec && size <= cap;
}

// Walks the folder one maker level deep. Stops after maxEntries definitions,
// and after looking at four times as many files, whatever they held.
fixtureLibrary::index buildIndex(const std::string& folder, const fixtureLibraryLimits& limits) {
    namespace fs = std::filesystem;
    fixtureLibrary::index idx;
    std::error_code ec;
    // No folder here leaves installed false, which the request handlers answer with 404.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return idx;
    idx.installed = true;
    size_t looked = 0;
    // With the default maxEntries of 4096, at most 16384 files are looked at.
    const size_t lookLimit = limits.maxEntries * 4;
    for (fs::directory_iterator makers(folder, ec), end; !ec && makers != end; makers.increment(ec)) {
        if (!isRealFolder(*makers)) continue;
        const std::string maker = makers->path().filename().string();
        for (fs::directory_iterator files(makers->path(), ec), fend; !ec && files != fend; files.increment(ec)) {
            // Both limits are checked before the file is counted; once either is reached, each
            // remaining maker folder stops at its first file.
            if (idx.entries.size() >= limits.maxEntries || ++looked > lookLimit) break;
            if (!isDefinitionFile(*files, limits.maxFileBytes)) continue;
            const std::string id = maker + "/" + files->path().filename().string();
            auto head = readDefinition(folder, id, limits.maxFileBytes, limits.headBytes);
            // Files that cannot be read or have no usable heading are skipped without a trace.
            if (!head) continue;
            auto heading = readFixtureHeading(*head);
            if (!heading) continue;
            std::string search = text::toLower(heading->manufacturer + " " + heading->model);
            idx.entries.push_back({id, std::move(heading->manufacturer), std::move(heading->model), std::move(search)});
        }
        // The inner loop shares ec, so it is cleared here; an error inside one maker folder would
        // otherwise end the walk over all makers.
        ec.clear();
    }
    // The id breaks ties, so entries with the same name keep a fixed order between builds.
    std::sort(idx.entries.begin(), idx.entries.end(),
              [](const auto& a, const auto& b) { return std::tie(a.searchText, a.id) < std::tie(b.searchText, b.id); });
    return idx;
}

// The words of a search text, lower case.
std::vector<std::string> searchWords(std::string_view q) {
    std::vector<std::string> words;
    const std::string lower = text::toLower(q);
    size_t i = 0;
    // Splits only on ASCII spaces; a tab stays inside a word.
    while (i < lower.size()) {
        while (i < lower.size() && lower[i] == ' ') ++i;
        const size_t start = i;
        while (i < lower.size() && lower[i] != ' ') ++i;
        if (i > start) words.push_back(lower.substr(start, i - start));
    }
    return words;
}

bool matches(const fixtureLibrary::entry& e, const std::vector<std::string>& words) {
    // With no words, all_of is true for every entry, so an empty query lists the whole library.
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return e.searchText.find(w) != std::string::npos; });
}

// limit: absent gives the maximum; otherwise a whole number from 1 to max.
std::optional<size_t> parseLimit(const std::string& text, size_t max) {
    if (text.empty()) return max;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // "0", "-3", "5x" and anything above max are refused.
    if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > max) return std::nullopt;
    return n;
}

bool requireGet(http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET") return true;
    w.header().set("Allow", "GET");
    http::error(w, "GET required", 405);
    return false;
}

}  // namespace

Result<fixtureHeading> readFixtureHeading(std::string_view xml) {
    auto manufacturer = elementText(xml, "Manufacturer");
    if (!manufacturer) return manufacturer.error();
    auto model = elementText(xml, "Model");
    if (!model) return model.error();
    return fixtureHeading{std::move(*manufacturer), std::move(*model)};
}

fixtureLibrary::fixtureLibrary(std::string folder, fixtureLibraryLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}

std::shared_ptr<const fixtureLibrary::index> fixtureLibrary::indexed() {
    // call_once makes concurrent first callers wait for one build; each later call returns the
    // same shared index.
    std::call_once(once_, [this] { index_ = std::make_shared<const index>(buildIndex(folder_, limits_)); });
    return index_;
}

void fixtureLibrary::serveSearch(http::ResponseWriter& w, http::Request& r) {
    if (!requireGet(w, r)) return;
    const std::string q = http::queryValue(r.rawQuery, "q");
    // Both an over-long and a non-UTF-8 query get this same answer.
    if (q.size() > limits_.maxQueryBytes || !text::validUTF8(q)) {
        http::error(w, "The search text is too long", 400);
        return;
    }
    const auto limit = parseLimit(http::queryValue(r.rawQuery, "limit"), limits_.maxResults);
    if (!limit) {
        http::error(w, "limit must be a whole number from 1 to " + std::to_string(limits_.maxResults), 400);
        return;
    }
    // The query checks run before this call, so a refused request never starts the index build.
    const auto idx = indexed();
    if (!idx->installed) {
        http::error(w, kNotInstalled, 404);
        return;
    }
    const std::vector<std::string> words = searchWords(q);
    std::string body;
    json::Writer j(body);
    j.beginObject().key("fixtures").beginArray();
    size_t total = 0;
    for (const entry& e : idx->entries) {
        if (!matches(e, words)) continue;
        // Matching continues past the limit so total counts all matches: with limit 50 and 73
        // matches, 50 are listed, total is 73 and truncated is true.
        if (++total > *limit) continue;
        j.beginObject().key("id").string(e.id).key("manufacturer").string(e.manufacturer);
        j.key("model").string(e.model).endObject();
    }
    j.endArray().key("total").unsignedInteger(total).key("truncated").boolean(total > *limit).endObject();
    body += '\n';
    http::writeJSON(w, 200, body);
}

void fixtureLibrary::serveDefinition(http::ResponseWriter& w, http::Request& r) {
    if (!requireGet(w, r)) return;
    const std::string id = http::queryValue(r.rawQuery, "id");
    const auto idx = indexed();
    if (!idx->installed) {
        http::error(w, kNotInstalled, 404);
        return;
    }
    // The id is looked up in the index first, so a name the index never listed is never opened.
    const auto known =
        std::find_if(idx->entries.begin(), idx->entries.end(), [&](const entry& e) { return e.id == id; });
    if (id.empty() || known == idx->entries.end()) {
        http::error(w, "Unknown fixture definition", 404);
        return;
    }
    // The file is read whole again, with type and size checked anew, since it may have changed
    // after indexing.
    auto text = readDefinition(folder_, known->id, limits_.maxFileBytes, 0);
    if (!text) {
        // Any read failure is answered 404 with readDefinition's message.
        http::error(w, text.error().message(), 404);
        return;
    }
    w.header().set("Content-Type", "application/xml; charset=utf-8");
    w.writeHeader(200);
    http::writeBody(w, *text);
}

}  // namespace lumivar::server
