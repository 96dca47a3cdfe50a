/*
 * Gathers a device status snapshot from small system files, injectable sources (host name,
 * environment, interface addresses, file system usage, clock), the bootstrap status file and a
 * service manager's "show" output. From that snapshot it derives six setup checks and writes
 * everything as one JSON object. collectStatus fills the fields in a fixed order, because the
 * service states and setup checks read fields set earlier. statusCollector lets concurrent callers
 * share one collection: the first caller collects, and the others wait and take a copy stamped
 * with their own request id.
 */
#include "server/status.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/data_paths.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"

namespace lumivar::server {

namespace {

// Small system files; anything larger is not what we are looking for.
constexpr size_t kSmallFile = 64 * 1024;

// Every failure readFile reports becomes nullopt, so callers cannot tell a missing file from an
// unreadable or oversized one.
std::optional<std::string> readSmall(const std::string& path) {
    auto content = files::readFile(path, kSmallFile);
    if (!content) return std::nullopt;
    return std::move(*content);
}

// Digits only, no sign, no white space, within 64 bits.
std::optional<uint64_t> parseUnsignedDecimal(std::string_view s) {
    // After the digit loop, the only thing left for from_chars to reject is overflow:
    // "18446744073709551616" is all digits but gives result_out_of_range, so the result is
    // nullopt.
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trimASCII(std::string_view s) { return text::trimASCIISpace(s); }

// Splits on runs of ASCII white space and never yields empty fields; "MemTotal:   8000 kB" gives
// three fields. The views point into s, so s must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    const char* ws = " \t\r\n\v\f";
    while (i < s.size()) {
        size_t b = s.find_first_not_of(ws, i);
        if (b == std::string_view::npos) break;
        size_t e = s.find_first_of(ws, b);
        if (e == std::string_view::npos) e = s.size();
        out.push_back(s.substr(b, e - b));
        i = e;
    }
    return out;
}

// Splits on '\n' only and keeps any '\r'. "a\nb\n" gives "a", "b", "" and empty input gives one
// empty line, so callers must skip blank entries.
std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Strips any run of trailing NUL, CR and LF bytes, so a NUL-terminated string and one with a line
// ending both compare as plain text.
std::optional<std::string> readModel(const std::string& path) {
    auto content = readSmall(path);
    if (!content) return std::nullopt;
    std::string model = std::move(*content);
    while (!model.empty() && (model.back() == '\0' || model.back() == '\r' || model.back() == '\n')) model.pop_back();
    return model;
}

// Uses only the first field: "12345.67 54321.00" gives 12345.67. A partial parse, NaN or infinity
// gives nullopt.
std::optional<double> readUptime(const std::string& path) {
    auto content = readSmall(path);
    if (!content) return std::nullopt;
    auto f = fields(*content);
    if (f.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
    if (ec != std::errc() || end != f[0].data() + f[0].size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Counts only lines shaped "Name: value kB" and stores the value times 1024. Values above
// UINT64_MAX / 1024 are skipped so the product cannot wrap. A missing file or line leaves the
// field unset, and if a name appears twice the later line wins.
void readMemory(const std::string& path, deviceStatus& s) {
    auto content = readSmall(path);
    if (!content) return;
    for (std::string_view line : lines(*content)) {
        auto f = fields(line);
        if (f.size() < 3 || f[2] != "kB") continue;
        auto kb = parseUnsignedDecimal(f[1]);
        if (!kb || *kb > UINT64_MAX / 1024) continue;
        if (f[0] == "MemTotal:") s.memoryTotalBytes = *kb * 1024;
        if (f[0] == "MemAvailable:") s.memoryAvailableBytes = *kb * 1024;
    }
}

// Exactly 32 hexadecimal characters, the length that 16 random bytes take as hex.
bool isHex32(std::string_view s) { return s.size() == 32 && text::isHex(s); }

// deviceId and code are left out when empty; stage, outputEnabled, ready and serviceState are
// always written.
void writeBootstrap(json::Writer& w, const bootstrapState& b) {
    w.beginObject();
    if (!b.deviceId.empty()) w.key("deviceId").string(b.deviceId);
    w.key("stage").string(b.stage);
    w.key("outputEnabled").boolean(b.outputEnabled);
    w.key("ready").boolean(b.ready);
    if (!b.code.empty()) w.key("code").string(b.code);
    w.key("serviceState").string(b.serviceState);
    w.endObject();
}

// The key is always written, with null standing for an unknown value, so readers see a fixed set
// of keys.
void writeOptional(json::Writer& w, const char* key, const std::optional<uint64_t>& v) {
    w.key(key);
    if (v) {
        w.unsignedInteger(*v);
    } else {
        w.null();
    }
}

}  // namespace

// Resolved at compile time from predefined target macros; any target not listed reports "unknown".
const char* buildArchitecture() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

const char* buildOS() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

// Only the callable sources and the clock are set here; the path fields keep the defaults that
// statusSources gives them.
statusSources systemStatusSources() {
    statusSources s;
    s.hostName = [] { return lumivar::hostName(); };
    s.environment = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    s.interfaceAddresses = [] { return net::listConfiguredAddresses(); };
    s.fileSystemUsage = [](const std::string& path) { return files::fileSystemUsage(path); };
    s.clock = SystemClock::shared();
    return s;
}

bootstrapState readBootstrap(const std::string& dataDir) {
    bootstrapState def;
    def.stage = "unknown";
    def.code = "bootstrap_status_unavailable";
    auto content = readSmall(paths::statusPath(dataDir));
    if (!content) return def;
    // Once the file has been read, any rejection below reports "bootstrap_status_invalid" rather
    // than "unavailable".
    def.code = "bootstrap_status_invalid";

    auto doc = json::parse(*content);
    if (!doc) return def;
    json::Value root = doc->root();
    if (!root.isObject()) return def;
    // Keys match their fields ignoring letter case; null counts as absent.
    json::Value id = root.field("deviceId");
    json::Value stage = root.field("stage");
    json::Value enabled = root.field("outputEnabled");
    // A present key of the wrong type rejects the whole document. Null counts as absent, but an
    // absent stage or outputEnabled still fails the check below.
    if (id.exists() && !id.isNull() && !id.isString()) return def;
    if (stage.exists() && !stage.isNull() && !stage.isString()) return def;
    if (enabled.exists() && !enabled.isNull() && !enabled.isBool()) return def;
    std::string deviceId = id.isString() ? id.str() : "";
    std::string stageText = stage.isString() ? stage.str() : "";
    const bool enabledPresent = enabled.exists() && enabled.isBool();
    // Only {"deviceId": 32 hex characters, "stage": "bootstrap", "outputEnabled": false} is
    // accepted; outputEnabled true or missing falls back to the default. serviceState is filled in
    // later, by collectStatus.
    if (!isHex32(deviceId) || stageText != "bootstrap" || !enabledPresent || enabled.asBool()) return def;

    bootstrapState b;
    b.deviceId = deviceId;
    b.stage = "bootstrap";
    b.outputEnabled = false;
    b.ready = true;
    return b;
}

serviceStates parseServiceStates(const std::string& output) {
    serviceStates states = {{kAvahiService, "unknown"}, {kLumivarService, "unknown"}, {kSshService, "unknown"}};
    // Starts with one block. A blank line opens a new block only when the current one has entries,
    // so runs of blank lines never make empty blocks.
    std::vector<std::map<std::string, std::string>> blocks(1);
    for (std::string_view line : lines(trimASCII(output))) {
        if (trimASCII(line).empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        // Lines without '=' are ignored. The value is everything after the first '=', so values
        // may themselves contain '='.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        blocks.back()[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    for (auto& props : blocks) {
        // props["Id"] inserts an empty entry when Id is missing, and the empty name matches no
        // unit, so that block is skipped. When two blocks share an Id, the later one wins.
        auto id = states.find(props["Id"]);
        if (id == states.end()) continue;
        const std::string& load = props["LoadState"];
        const std::string& active = props["ActiveState"];
        // "not-found" becomes "not-installed". A loaded unit takes its ActiveState only if it is
        // one of the five listed states; anything else stays "unknown".
        if (load == "not-found") {
            id->second = "not-installed";
        } else if (load == "loaded" && (active == "active" || active == "inactive" || active == "activating" ||
                                        active == "deactivating" || active == "failed")) {
            id->second = active;
        }
    }
    return states;
}

serviceStates applianceServiceStates(const std::string& serviceManager, Duration limit) {
    auto ran =
        runCommand(serviceManager,
                   {"show", kLumivarService, kSshService, kAvahiService, "--property=Id,LoadState,ActiveState"}, limit);
    // When the command cannot run or exits non-zero, parsing "" gives one empty block that matches
    // no unit, so all three states stay "unknown".
    if (!ran || ran->exitStatus != 0) return parseServiceStates("");
    return parseServiceStates(ran->out);
}

// A missing file (ENOENT) gives nullopt, which automaticSetup treats as having no factory record.
// Any other read error, or content that does not parse, gives 0, which makes the storage check
// fail.
std::optional<uint64_t> readFactoryRootSize(const std::string& path) {
    auto content = files::readFile(path, 4096);
    if (!content) {
        if (content.error().sysErrno() == ENOENT) return std::nullopt;
        return 0;
    }
    return parseUnsignedDecimal(trimASCII(*content)).value_or(0);
}

// Returns the entries under root sorted by name, skipping "lo" and any entry without a readable
// operstate. An iteration error keeps the names gathered so far; if the directory cannot be
// opened, the result is empty.
std::vector<networkLink> readNetworkLinks(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());

    std::vector<networkLink> out;
    for (const std::string& name : names) {
        if (name == "lo") continue;
        const std::string dir = root + "/" + name;
        auto state = readSmall(dir + "/operstate");
        if (!state) continue;
        networkLink link;
        link.name = name;
        link.state = std::string(trimASCII(*state));
        // A missing or unparsable counter reads as 0 rather than dropping the link.
        auto counter = [&](const char* file) -> uint64_t {
            auto text = readSmall(dir + "/statistics/" + file);
            if (!text) return 0;
            return parseUnsignedDecimal(trimASCII(*text)).value_or(0);
        };
        link.receivedBytes = counter("rx_bytes");
        link.transmittedBytes = counter("tx_bytes");
        out.push_back(std::move(link));
    }
    return out;
}

// Returns the display name only when the document is a JSON object whose displayName is a
// non-blank string. The text is returned as it stands, untrimmed.
std::optional<std::string> readBrandingDisplayName(const std::string& path) {
    auto content = readSmall(path);
    if (!content) return std::nullopt;
    auto doc = json::parse(*content);
    if (!doc || !doc->root().isObject()) return std::nullopt;
    json::Value name = doc->root().field("displayName");
    if (!name.isString()) return std::nullopt;
    std::string text = name.str();
    if (text::isBlank(text)) return std::nullopt;
    return text;
}

setupProgress automaticSetup(const deviceStatus& s) {
    bool network = false;
    for (const networkAddress& a : s.addresses) {
        std::optional<net::IPAddress> ip;
        if (auto p = net::parsePrefix(a.address)) {
            ip = p->address;
        } else {
            ip = net::parseIP(a.address);
        }
        if (ip && ip->isGlobalUnicast() && !ip->isLinkLocalUnicast()) {
            network = true;
            break;
        }
    }

    constexpr uint64_t kBaseImage = 4294967296;  // 4 GiB
    constexpr uint64_t kGrowthMargin = 1048576;  // 1 MiB
    bool storage = false;
    // Without a factory size, the total must exceed 4 GiB. With one, it must be non-zero and the
    // total must exceed it by more than 1 MiB: factory 4294967296 and total 4296015873 differ by
    // 1048577, so storage is ready.
    if (!s.factoryRootSizeBytes) {
        storage = s.storageTotalBytes && *s.storageTotalBytes > kBaseImage;
    } else {
        const uint64_t factory = *s.factoryRootSizeBytes;
        storage = s.storageTotalBytes && factory > 0 &&
                  factory<*s.storageTotalBytes&& * s.storageTotalBytes - factory> kGrowthMargin;
    }

    // Only the state "active" passes; a missing unit or any other state such as "unknown" or
    // "failed" fails the check.
    auto active = [&](const char* unit) {
        auto it = s.services.find(unit);
        return it != s.services.end() && it->second == "active";
    };

    setupProgress p;
    p.checks = {
        {"identity", "Device identity", s.bootstrap.ready, "Generated automatically and retained across restarts"},
        {"network", "Network connection", network, "An active local address is assigned"},
        {"storage", "SD card expansion", storage, "The root filesystem has grown beyond the base image"},
        {"bootstrap", "Appliance process", active(kLumivarService), "The preview bootstrap service is running"},
        {"ssh", "SSH access", active(kSshService), "Key-only access is available for your authorized Macs"},
        {"discovery", "Device discovery", active(kAvahiService), "The local discovery service is running"},
    };
    // Ready only when all six checks are ready.
    p.ready = std::all_of(p.checks.begin(), p.checks.end(), [](const setupCheck& c) { return c.ready; });
    return p;
}

deviceStatus collectStatus(const std::string& dataDir, const std::string& brandingPath, const std::string& requestId,
                           const statusSources& src) {
    deviceStatus s;
    s.architecture = buildArchitecture();
    s.os = buildOS();
    if (src.environment) {
        auto preview = src.environment("LUMIVAR_PREVIEW");
        // Only the exact value "1" turns the preview flag on; "true" or "01" leave it false.
        s.developmentPreview = preview && *preview == "1";
    }
    s.requestId = requestId;
    // A source without a clock falls back to the system clock.
    s.observedAt = (src.clock ? src.clock : SystemClock::shared())->now().wall;
    if (src.hostName) s.hostname = src.hostName();
    s.bootstrap = readBootstrap(dataDir);

    if (auto name = readBrandingDisplayName(brandingPath)) s.displayName = *name;
    if (auto model = readModel(src.deviceTreeModel)) s.model = *model;
    s.osUptimeSeconds = readUptime(src.uptime);
    readMemory(src.meminfo, s);
    if (src.fileSystemUsage) {
        if (auto usage = src.fileSystemUsage(src.storageRoot)) {
            s.storageTotalBytes = usage->totalBytes;
            s.storageAvailableBytes = usage->availableBytes;
        }
    }
    s.factoryRootSizeBytes = readFactoryRootSize(src.factoryRootSize);
    if (src.interfaceAddresses) {
        if (auto list = src.interfaceAddresses()) {
            for (const net::ConfiguredAddress& a : *list) {
                // Skips interfaces that are down or loopback and records each address in prefix
                // form.
                if (!a.up || a.loopback) continue;
                s.addresses.push_back({a.interface, a.prefix.str()});
            }
        }
    }
    s.links = readNetworkLinks(src.netClass);
    s.services = applianceServiceStates(src.serviceManager, src.serviceManagerLimit);
    // Copied after the services are read; an unknown unit name makes operator[] insert an empty
    // state.
    s.bootstrap.serviceState = s.services[kLumivarService];
    // Comes last because the checks read bootstrap, addresses, storage sizes and service states
    // set above.
    s.setup = automaticSetup(s);
    return s;
}

deviceStatus collectStatus(const std::string& dataDir, const std::string& brandingPath, const std::string& requestId) {
    // Built once on first use; C++ guarantees this static is initialised once even when threads
    // call concurrently.
    static const statusSources system = systemStatusSources();
    return collectStatus(dataDir, brandingPath, requestId, system);
}

statusCollector::statusCollector(std::string dataDir, std::string brandingPath, statusSources sources)
    : dataDir_(std::move(dataDir)), brandingPath_(std::move(brandingPath)), sources_(std::move(sources)) {}

size_t statusCollector::waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    // Counts the callers that joined the current collection; zero when none is running.
    return inFlight_ ? inFlight_->waiting : 0;
}

deviceStatus statusCollector::collect(const std::string& requestId) {
    std::unique_lock<std::mutex> l(mu_);
    if (std::shared_ptr<flight> joined = inFlight_) {
        // A joiner waits for the running collection under the same mutex, then copies its result
        // and substitutes its own request id.
        ++joined->waiting;
        finished_.wait(l, [&] { return joined->done; });
        if (!joined->failed) {
            deviceStatus s = joined->result;
            s.requestId = requestId;
            return s;
        }
        // The collection it waited for ended by an exception: try again.
        l.unlock();
        // Retrying after unlocking lets this caller either lead a new collection or join one that
        // started meanwhile.
        return collect(requestId);
    }
    auto own = std::make_shared<flight>();
    inFlight_ = own;
    l.unlock();
    // Whatever happens, the waiters are released and the next request
    // starts a collection of its own.
    struct release {
        statusCollector& c;
        flight& f;
        ~release() {
            std::lock_guard<std::mutex> g(c.mu_);
            f.done = true;
            c.inFlight_.reset();
            c.finished_.notify_all();
        }
    };
    // Set before collecting so that if collectStatus throws, the release in unwinding leaves
    // failed true and joiners retry.
    own->failed = true;
    // The destructor marks the collection done, clears inFlight_ so the next caller leads, and
    // wakes every waiter, on return and on exception alike.
    release done{*this, *own};
    deviceStatus s = collectStatus(dataDir_, brandingPath_, requestId, sources_);
    // g is declared after done, so g unlocks mu_ before done's destructor locks it again.
    std::lock_guard<std::mutex> g(mu_);
    own->result = s;
    own->failed = false;
    return s;
}

// Writes keys in a fixed order. hasDeskLogo and hasDeskIcon appear only when true,
// factoryRootSizeBytes only when known, and uptime, memory and storage are written as null when
// unknown.
std::string deviceStatusJSON(const deviceStatus& s) {
    std::string out;
    json::Writer w(out);
    w.beginObject();
    if (s.hasDeskLogo) w.key("hasDeskLogo").boolean(true);
    if (s.hasDeskIcon) w.key("hasDeskIcon").boolean(true);
    w.key("engineMode").string(s.engineMode);
    w.key("links").beginArray();
    for (const networkLink& l : s.links) {
        w.beginObject();
        w.key("name").string(l.name);
        w.key("state").string(l.state);
        w.key("receivedBytes").unsignedInteger(l.receivedBytes);
        w.key("transmittedBytes").unsignedInteger(l.transmittedBytes);
        w.endObject();
    }
    w.endArray();
    w.key("networkObservation").string(s.networkObservation);
    w.key("services").beginObject();
    // The map iterates in key order, so units appear in sorted order whatever order they were read
    // in.
    for (const auto& [unit, state] : s.services) w.key(unit).string(state);  // std::map: sorted keys
    w.endObject();
    w.key("setup").beginObject();
    w.key("ready").boolean(s.setup.ready);
    w.key("checks").beginArray();
    for (const setupCheck& c : s.setup.checks) {
        w.beginObject();
        w.key("id").string(c.id);
        w.key("title").string(c.title);
        w.key("ready").boolean(c.ready);
        w.key("detail").string(c.detail);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    w.key("developmentPreview").boolean(s.developmentPreview);
    w.key("requestId").string(s.requestId);
    // The wall-clock time captured at collection, formatted as RFC 3339 text.
    w.key("observedAt").string(log::formatRFC3339(s.observedAt));
    w.key("displayName").string(s.displayName);
    w.key("hostname").string(s.hostname);
    w.key("model").string(s.model);
    w.key("architecture").string(s.architecture);
    w.key("os").string(s.os);
    w.key("osUptimeSeconds");
    if (s.osUptimeSeconds) {
        w.number(*s.osUptimeSeconds);
    } else {
        w.null();
    }
    writeOptional(w, "memoryTotalBytes", s.memoryTotalBytes);
    writeOptional(w, "memoryAvailableBytes", s.memoryAvailableBytes);
    writeOptional(w, "storageTotalBytes", s.storageTotalBytes);
    writeOptional(w, "storageAvailableBytes", s.storageAvailableBytes);
    if (s.factoryRootSizeBytes) w.key("factoryRootSizeBytes").unsignedInteger(*s.factoryRootSizeBytes);
    w.key("addresses").beginArray();
    for (const networkAddress& a : s.addresses) {
        w.beginObject();
        w.key("interface").string(a.interface);
        w.key("address").string(a.address);
        w.endObject();
    }
    w.endArray();
    w.key("bootstrap");
    writeBootstrap(w, s.bootstrap);
    w.key("pairingImplemented").boolean(s.pairingImplemented);
    w.key("lightingEngineImplemented").boolean(s.lightingEngineImplemented);
    w.key("configurationReadOnly").boolean(s.configurationReadOnly);
    w.endObject();
    return out;
}

}  // namespace lumivar::server
