/*
 * Turns the update service's status JSON into a SoftwareStatus and back. readSoftwareStatus checks
 * the file and hands its text to softwareStatusFromText, which parses with a depth limit, decodes
 * the known members through decode and then screens the values with acceptable. Any failure along
 * that path yields idleSoftwareStatus. encodeSoftwareStatus writes the same eight member names
 * that decode reads.
 */
#include "remoteaccess/software_status.hpp"

#include <array>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_decode.hpp"

namespace lumivar::remoteaccess {
namespace {

constexpr size_t kFileCap = 4096;

Err decode(json::Value root, SoftwareStatus& out) {
    if (!root.isObject()) return json::typeError("status", root, "object");
    // names and strings share indices 0 to 6. Index 7, observedAt, has no string slot and is the
    // only integer member, so the f == 7 branch below must stay in step with both arrays.
    static constexpr std::array<std::string_view, 8> names{"id",      "jobId",        "state",   "release",
                                                           "version", "sourceCommit", "message", "observedAt"};
    std::array<std::string*, 7> strings{&out.id,      &out.jobId,        &out.state,  &out.release,
                                        &out.version, &out.sourceCommit, &out.message};
    for (auto m : root.members()) {
        // fieldOf gives the member's index in names, or a negative value for a member outside it,
        // and such members are skipped rather than refused.
        int f = json::fieldOf(m.key, names);
        if (f < 0) continue;
        Err e = f == 7 ? json::getInt64(m.value, names[7], out.observedAt)
                       : json::getString(m.value, names[static_cast<size_t>(f)], *strings[static_cast<size_t>(f)]);
        if (e) return e;
    }
    return {};
}

// "idle" is not in this list, so a file whose state is "idle" is replaced by idleSoftwareStatus,
// default message included.
bool knownState(std::string_view s) {
    for (std::string_view k : {"ready", "failed", "current", "checking", "available", "installing", "downloading"})
        if (s == k) return true;
    return false;
}

bool acceptable(const SoftwareStatus& s) {
    // An empty release or jobId passes. Any other value must be exactly 64 lower-case hex
    // characters, so an upper-case hash is refused.
    if (!s.release.empty() && !isHex64(s.release)) return false;
    if (!s.jobId.empty() && !isHex64(s.jobId)) return false;
    return s.message.size() <= 300 && s.version.size() <= 80 && knownState(s.state);
}

}  // namespace

bool isHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

SoftwareStatus idleSoftwareStatus() {
    SoftwareStatus s;
    s.state = "idle";
    s.message = "Check for a signed software release.";
    return s;
}

SoftwareStatus softwareStatusFromText(std::string_view text) {
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = 16;
    SoftwareStatus s;
    // Short-circuit order means acceptable only sees a fully decoded record. A record that failed
    // part-way through decode is discarded, never returned.
    if (json::Document::parse(text, options, doc) || decode(doc.root(), s) || !acceptable(s))
        return idleSoftwareStatus();
    return s;
}

SoftwareStatus readSoftwareStatus(const std::string& directory) {
    if (directory.empty()) return idleSoftwareStatus();
    const std::string path = files::joinPath(directory, "status.json");
    auto kind = files::fileKind(path);
    if (!kind || *kind != files::FileKind::Regular) return idleSoftwareStatus();
    auto text = files::readFile(path, kFileCap);
    if (!text) return idleSoftwareStatus();
    return softwareStatusFromText(*text);
}

// Every member is written even when it is empty, under the names decode reads.
std::string encodeSoftwareStatus(const SoftwareStatus& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("id").string(s.id);
    w.key("jobId").string(s.jobId);
    w.key("state").string(s.state);
    w.key("release").string(s.release);
    w.key("version").string(s.version);
    w.key("sourceCommit").string(s.sourceCommit);
    w.key("message").string(s.message);
    w.key("observedAt").integer(s.observedAt);
    w.endObject();
    return out;
}

}  // namespace lumivar::remoteaccess
