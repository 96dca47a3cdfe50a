// The flash endpoint and the lease rules of the pulse.
#include "lighting/render/flash.hpp"
#include "lighting/show/model.hpp"
#include "lighting/show/validate.hpp"
#include "lighting/store.hpp"
#include "platform/json_decode.hpp"
#include "platform/unicode.hpp"

namespace lumivar::lighting {

namespace {

// The byte limit handed to readBody for a flash request; a body that cannot be read within it
// leaves no command, which is answered as an invalid command.
constexpr size_t kMaxFlashBody = 32768;

// One JSON object; keys matched ignoring letter case, unknown keys ignored.
std::optional<flashCommand> decodeFlashCommand(std::string_view body) {
    json::Document doc;
    json::ParseOptions options;
    options.maxDepth = kLightingMaxDepth;
    // A non-empty result from parse means the text is not JSON; that gives no command rather than
    // an error message.
    if (json::Document::parse(body, options, doc)) return std::nullopt;
    json::Value root = doc.root();
    if (!root.isObject()) return std::nullopt;
    static constexpr std::array<std::string_view, 4> names{"deviceId", "token", "action", "fixtureIDs"};
    flashCommand c;
    for (auto m : root.members()) {
        Err e;
        // fieldOf gives the index of the key within names; any other key reaches default and is
        // skipped. A known key holding the wrong type makes the whole body undecodable.
        switch (json::fieldOf(m.key, names)) {
            case 0: e = json::getString(m.value, "deviceId", c.deviceID); break;
            case 1: e = json::getString(m.value, "token", c.token); break;
            case 2: e = json::getString(m.value, "action", c.action); break;
            case 3: e = json::getStringList(m.value, "fixtureIDs", c.fixtureIDs); break;
            default: break;
        }
        if (e) return std::nullopt;
    }
    return c;
}

}  // namespace

Err flashPulse::update(Instant now, std::string_view patch, const flashCommand& c) {
    // The token must look like a UUID for every action, including "end". An "end" whose token
    // differs from the held one changes nothing and still succeeds, so a late release cannot clear
    // another controller's pulse.
    if (!validUUID(c.token)) return Error("invalid flash identity");
    if (c.action == "end") {
        if (text::equalFold(c.token, token)) clear();
        return std::nullopt;
    }
    // A zero expires, as after clear or a fresh begin, counts as not held.
    const bool held = !expires.isZero() && now < expires;
    if (c.action == "begin") {
        if (held) return Error("another flash is held");
        if (c.fixtureIDs.empty() || c.fixtureIDs.size() > 512) return Error("select up to 512 fixtures");
        json::Document doc;
        json::ParseOptions options;
        options.maxDepth = kLightingMaxDepth;
        std::vector<lightingFixture> all;
        // The selection is checked against the fixtures of the patch passed in; if the patch, its
        // root object or its fixture list cannot be decoded, begin is refused.
        if (json::Document::parse(patch, options, doc) || !doc.root().isObject() ||
            decodeFixtures(doc.root().get("fixtures"), all))
            return Error("cannot read fixtures");
        std::unordered_set<std::string> selected;
        for (const auto& id : c.fixtureIDs)
            for (const auto& f : all)
                if (text::equalFold(f.ID, id)) selected.insert(text::toLower(f.ID));
        // Every requested ID must name a distinct fixture. For example ["A", "a"] collapses to one
        // entry, and 1 is not 2, so it is refused; an unknown ID also leaves the count short.
        if (selected.size() != c.fixtureIDs.size()) return Error("invalid or missing fixture selection");
        token = c.token;
        fixtures = std::move(selected);
        started = now;
        // Begin falls through to the lease code below, which sets the first expiry.
        expires = Instant{};
    } else if (c.action == "renew") {
        if (!text::equalFold(c.token, token) || started.isZero())
            return Error("flash expired; release and press again");
        // A renewal that comes once the 10 s are up is answered by the limit
        // below; one that merely came too late for its lease is expired.
        if (!held && now < started + kFlashLimit) return Error("flash expired; release and press again");
    } else {
        return Error("unknown flash action");
    }
    // The lease.
    const Instant limit = started + kFlashLimit;
    // expires is the earlier of now plus one lease and the hard limit. If now is 1 s before the
    // limit and a lease is longer than that, expires becomes the limit itself.
    if (now < limit) {
        Instant next = now + kFlashLease;
        expires = next < limit ? next : limit;
        return std::nullopt;
    }
    // At or after the limit the pulse is dropped, and the controller must begin again with a fresh
    // press.
    clear();
    return Error("release and press again");
}

int flashStatus(flashOutcome outcome) {
    switch (outcome) {
        case flashOutcome::accepted: return 204;
        case flashOutcome::invalidCommand: return 400;
        case flashOutcome::wrongDevice:
        case flashOutcome::inhibited:
        case flashOutcome::refused: return 409;
    }
    // Reached only for a value outside the listed outcomes.
    return 500;
}

flashResult lightingStore::flashLocked(const flashCommand& command) {
    using enum flashOutcome;
    // The device identity is compared exactly, unlike the token, which ignores letter case.
    if (command.deviceID != state.DeviceID) return {wrongDevice, "Wrong device identity"};
    // "end" passes even while output is inhibited, so a held pulse can always be released.
    if (command.action != "end" && (outputBlackout || durabilityPending || outputStorageFault))
        return {inhibited, "Flash inhibited"};
    if (!effectClock) effectClock.emplace();
    if (auto e = effectClock->flash.update(currentTime(), state.Patch, command)) return {refused, e->message()};
    return {accepted, ""};
}

void lightingStore::serveFlash(http::ResponseWriter& w, http::Request& r) {
    std::optional<flashCommand> command;
    // The header must equal "application/json" exactly; a header with a charset parameter leaves
    // no command and gets 400.
    if (r.headers.get("Content-Type") == "application/json") {
        auto body = r.readBody(kMaxFlashBody);
        if (body.ok()) command = decodeFlashCommand(*body);
    }
    if (!command) {
        http::error(w, "Expected flash command", flashStatus(flashOutcome::invalidCommand));
        return;
    }
    answerUnlocked(w, [&] {
        http::Response out;
        const flashResult result = flashLocked(*command);
        // An accepted command answers 204 with no body; every other outcome sends its message with
        // the mapped status.
        if (result.outcome == flashOutcome::accepted) {
            out.status = flashStatus(result.outcome);
            return out;
        }
        out.error(result.message, flashStatus(result.outcome));
        return out;
    });
}

}  // namespace lumivar::lighting
