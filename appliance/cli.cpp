/*
 * Turns the command line into one running mode of the program and returns its exit status.
 * programMain parses the flags declared by newFlagSet, copies their values into Options through
 * commandLineFrom, lets chooseMode pick a mode or refuse the combination, and hands the choice to
 * runMode. Each run function starts one service or tool and turns its failure into exit status 1,
 * with a message on standard error or in the log. Status 2 marks malformed flags, most refused
 * combinations and a declined recovery; 0 is success, including the help text.
 */
#include "cli.hpp"

#include <cstdio>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "lighting_service.hpp"
#include "owner/card.hpp"
#include "owner/gateway.hpp"
#include "owner/maintenance.hpp"
#include "platform/log.hpp"
#include "platform/signals.hpp"
#include "remoteaccess/agent.hpp"
#include "server/dashboard.hpp"
#include "server/rehearsal.hpp"
#include "server/web_assets.hpp"
#include "simulation/dry_run.hpp"

namespace lumivar {

namespace {

// Mac desk mode is refused while data-dir still equals this text.
constexpr const char* kDefaultDataDir = "/var/lib/lumivar";

// Writes text and a line end in one go, so the message stays one line even
// when several processes share the stream.
void printLine(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// A decision with no mode makes programMain print the message, when it is non-empty, and exit with
// the given status.
ModeDecision refuse(int status, std::string message) { return ModeDecision{std::nullopt, status, std::move(message)}; }

ModeDecision choose(Mode m) { return ModeDecision{m, 0, {}}; }

int notAvailable(Mode mode) {
    // Display, Mac desk and loopback simulation reach this after chooseMode has accepted them, and
    // end with status 1.
    printLine(stderr, std::string(modeName(mode)) + " mode is not available in this build");
    return 1;
}

int runLightingService(const Options& o) {
    log::Logger logger(STDOUT_FILENO);
    logger.info("bootstrap.start", {{"outputEnabled", false}, {"networkListeners", false}});
    // Log lines go to standard output; a failure of run is logged with its message and ends with
    // status 1.
    if (Err err = run(o.dataDir, logger)) {
        logger.error("bootstrap.failed", {{"error", err->message()}});
        return 1;
    }
    return 0;
}

int runWebService(const Options& o) {
    log::Logger logger(STDOUT_FILENO);
    if (Err err = server::serveDashboard(o.listen, o.dataDir, o.branding, logger)) {
        logger.error("web.failed", {{"error", err->message()}});
        return 1;
    }
    return 0;
}

int runRemoteConnector(const Options& o) {
    StopSignal stop;
    std::stop_source source;
    // The stop callback only requests a stop on source; Serve receives that source's token.
    stop.onStop([&source] { source.request_stop(); });
    // Brace initialisation without member names fills members in declaration order, so this list
    // must follow the member order of remoteaccess::Config.
    remoteaccess::Config c{o.remoteDir,         o.remoteSocket,         o.remoteDefaults, o.remoteGeneration,
                           o.remoteHostKey,     o.remoteAuthorizedKeys, hostName(),       o.updateDir,
                           o.remoteDevelopment, o.remoteTestSSHPort};
    if (Err err = remoteaccess::Serve(source.get_token(), c)) {
        printLine(stderr, "Remote connector unavailable; inspect its local settings and runtime");
        // The cause goes to the service's own log, where the owner's
        // technician finds which setting is refused.
        printLine(stderr, err->message());
        return 1;
    }
    return 0;
}

// The first white-space separated word of one line of standard input.
std::string readConfirmationWord() {
    std::string line;
    // Reads up to the line end or EOF; an empty line or immediate EOF gives an empty word.
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line.push_back(static_cast<char>(c));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    size_t end = start;
    while (end < line.size() && !blank(line[end])) ++end;
    return line.substr(start, end - start);
}

int runOwnerCard(const Options& o) {
    if (o.recoverOwner) {
        std::fputs(
            "This replaces administrator access and disables new SSH logins, preserving the show. Type RECOVER: ",
            stdout);
        std::fflush(stdout);
        // The comparison is exact and case-sensitive, and only the first word counts, so "RECOVER
        // now" passes while "recover" exits 2 before the card is touched.
        if (readConfirmationWord() != "RECOVER") return 2;
    }
    auto receipt = owner::prepareCard(o.prepareOwnerCard, o.recoverOwner);
    if (!receipt) {
        printLine(stderr, receipt.error().message());
        return 1;
    }
    // The receipt goes to standard output and failures to standard error, so apart from the
    // recovery prompt the receipt is the only text on standard output.
    std::printf(
        "Keep this receipt private. The setup code is shown only here.\nWebsite: https://%s.local:8443/owner\n"
        "One-time code: %s\nCertificate SHA-256: %s\nVerify this fingerprint in your browser before entering "
        "credentials. Eject the card before booting.\n",
        receipt->hostname.c_str(), receipt->code.c_str(), receipt->fingerprint.c_str());
    std::fflush(stdout);
    return 0;
}

int runWebPreview() {
    if (Err err = server::serveWebPreview()) {
        printLine(stderr, err->message());
        return 1;
    }
    return 0;
}

int runOwnerGateway(const Options& o) {
    owner::Config c;
    c.directory = o.ownerDir;
    c.runtimeDirectory = o.ownerRuntime;
    c.address = o.ownerListen;
    c.upstream = o.ownerUpstream;
    c.remoteSocket = o.remoteSocket;
    c.updateDirectory = o.updateDir;
    c.generation = o.remoteGeneration;
    // The gateway serves the "web" subtree of the dashboard assets.
    c.assets = server::dashboardAssets().sub("web");
    owner::MaintenanceConfig m;
    // The maintenance settings copy the gateway's directories, generation and socket; they are
    // read from c here, before c is handed to runGateway.
    m.directory = c.directory;
    m.runtimeDirectory = c.runtimeDirectory;
    m.updateDirectory = c.updateDirectory;
    m.generation = c.generation;
    m.remoteSocket = c.remoteSocket;
    return owner::runGateway(std::move(c), owner::Maintenance::create(std::move(m))->routes());
}

// Replays the scenario file offline and prints the report; never touches the
// data directory or the network.
int runDryRun(const Options& o) {
    // O_CLOEXEC keeps the scenario descriptor out of any program this process executes.
    int fd = ::open(o.dryRun.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printLine(stderr, Error::fromErrno("open " + o.dryRun, errno).message());
        return 1;
    }
    auto report = simulation::simulateLighting(fd);
    ::close(fd);
    if (!report) {
        printLine(stderr, report.error().message());
        return 1;
    }
    std::string out = simulation::encodeDryRunReport(*report);
    out += '\n';
    size_t done = 0;
    // write may write fewer bytes than asked or be interrupted; the loop resumes after EINTR and
    // treats any other error or a zero-byte write as failure.
    while (done < out.size()) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int runMode(Mode mode, const Options& o) {
    switch (mode) {
        case Mode::LightingService: return runLightingService(o);
        case Mode::Web: return runWebService(o);
        case Mode::WebPreview: return runWebPreview();
        case Mode::OwnerGateway: return runOwnerGateway(o);
        case Mode::OwnerCard: return runOwnerCard(o);
        case Mode::RemoteConnector: return runRemoteConnector(o);
        case Mode::Display:
        case Mode::MacDesk:
        case Mode::LoopbackTest: return notAvailable(mode);
        case Mode::DryRun: return runDryRun(o);
    }
    // Every Mode value has a case above; this covers values outside the enum.
    return notAvailable(mode);
}

}  // namespace

const char* modeName(Mode mode) {
    switch (mode) {
        case Mode::LightingService: return "lighting state service";
        case Mode::Web: return "web service";
        case Mode::Display: return "console display";
        case Mode::WebPreview: return "web preview";
        case Mode::OwnerGateway: return "owner gateway";
        case Mode::OwnerCard: return "owner card preparation";
        case Mode::RemoteConnector: return "remote connector";
        case Mode::MacDesk: return "Mac desk";
        case Mode::LoopbackTest: return "loopback simulation";
        case Mode::DryRun: return "dry run";
    }
    return "unknown";
}

FlagSet newFlagSet() {
    FlagSet f("lumivar");
    f.addBool("web-preview", false, "Disposable loopback web desk with the venue rehearsal show");
    f.addString("update-dir", "/var/lib/lumivar-update", "Root-owned software update receipts");
    f.addBool("owner-web", false, "Separate HTTPS owner gateway; requires provisioned owner state");
    f.addString("owner-dir", "/var/lib/lumivar-owner", "Private owner state");
    f.addString("owner-runtime", "/run/lumivar-owner", "Owner runtime bridge");
    f.addString("owner-listen", ":8443", "HTTPS owner address");
    f.addString("owner-upstream", "http://127.0.0.1:8080", "Loopback desk upstream");
    f.addBool("remote-connector", false, "Unprivileged outbound central-service connector");
    f.addString("remote-dir", "/var/lib/lumivar-remote", "Private remote identity");
    f.addString("remote-socket", "/run/lumivar-remote/owner.sock", "Owner-only remote control socket");
    f.addString("remote-defaults", "/etc/lumivar/remote-defaults.json", "Non-secret image server defaults");
    f.addString("remote-generation", "/etc/lumivar/remote-generation", "Physical owner recovery generation");
    f.addString("remote-host-key", "/etc/ssh/ssh_host_ed25519_key.pub", "Pi SSH public host key");
    f.addString("remote-authorized-keys", "/etc/ssh/lumivar-admin-authorized-keys", "Installed SSH login policy");
    f.addBool("remote-development", false, "Explicit loopback-only connector rehearsal; never used by images");
    f.addInt("remote-test-ssh-port", 0, "Alternate loopback SSH port for explicit development only");
    f.addString("prepare-owner-card", "", "Prepare a mounted owner-enabled boot volume");
    f.addBool("recover-owner", false, "Replace owner access on the next boot; requires physical card access");
    f.addBool("mac-desk", false, "Supervised Mac desk on a private loopback port");
    f.addString("loopback-test", "", "Explicit local-only simulation routes JSON; never used by Pi startup");
    f.addString("data-dir", kDefaultDataDir, "Persistent appliance directory");
    f.addString("dry-run", "",
                "Read an offline JSON scenario and capture simulated frames; never starts appliance services");
    f.addBool("display", false, "Show read-only status in the current text console (diagnostic)");
    f.addBool("web", false, "Serve the read-only local status and setup dashboard");
    f.addString("listen", ":8080", "Dashboard listen address (used only with --web)");
    f.addString("branding", "/etc/lumivar/branding.json", "Branding JSON path");
    return f;
}

CommandLine commandLineFrom(const FlagSet& f) {
    CommandLine cl;
    Options& o = cl.options;
    o.webPreview = f.boolValue("web-preview");
    o.updateDir = f.stringValue("update-dir");
    o.ownerWeb = f.boolValue("owner-web");
    o.ownerDir = f.stringValue("owner-dir");
    o.ownerRuntime = f.stringValue("owner-runtime");
    o.ownerListen = f.stringValue("owner-listen");
    o.ownerUpstream = f.stringValue("owner-upstream");
    o.remoteConnector = f.boolValue("remote-connector");
    o.remoteDir = f.stringValue("remote-dir");
    o.remoteSocket = f.stringValue("remote-socket");
    o.remoteDefaults = f.stringValue("remote-defaults");
    o.remoteGeneration = f.stringValue("remote-generation");
    o.remoteHostKey = f.stringValue("remote-host-key");
    o.remoteAuthorizedKeys = f.stringValue("remote-authorized-keys");
    o.remoteDevelopment = f.boolValue("remote-development");
    o.remoteTestSSHPort = f.intValue("remote-test-ssh-port");
    o.prepareOwnerCard = f.stringValue("prepare-owner-card");
    o.recoverOwner = f.boolValue("recover-owner");
    o.macDesk = f.boolValue("mac-desk");
    o.loopbackTest = f.stringValue("loopback-test");
    o.dataDir = f.stringValue("data-dir");
    o.dryRun = f.stringValue("dry-run");
    o.display = f.boolValue("display");
    o.web = f.boolValue("web");
    o.listen = f.stringValue("listen");
    o.branding = f.stringValue("branding");
    // chooseMode compares named against "web-preview" alone to keep the preview exclusive.
    cl.named = f.namedFlags();
    cl.positional = f.positional();
    return cl;
}

ModeDecision chooseMode(const CommandLine& cl) {
    const Options& o = cl.options;
    // Boolean flags count when set; string flags when their value is non-empty.
    const bool prepareCard = !o.prepareOwnerCard.empty();
    const bool loopback = !o.loopbackTest.empty();
    const bool dryRun = !o.dryRun.empty();

    // Checks run in a fixed priority: remote connector, web preview, owner modes, Mac desk,
    // loopback test, dry run, display, web, and the lighting service when nothing is set; the
    // earliest matching mode gives the refusal, e.g. --remote-connector --web gets the connector's
    // message.
    if (o.remoteConnector) {
        if (o.webPreview || o.ownerWeb || prepareCard || o.recoverOwner || o.macDesk || o.web || o.display || dryRun ||
            loopback)
            return refuse(2, "Remote connector mode must be exclusive");
        return choose(Mode::RemoteConnector);
    }
    if (o.webPreview) {
        // Any other named flag, even one given with its default value, or any positional word
        // refuses the preview.
        const bool alone = cl.named.size() == 1 && cl.named[0] == "web-preview" && cl.positional.empty();
        if (!alone) return refuse(2, "Use --web-preview by itself");
        return choose(Mode::WebPreview);
    }
    if (o.ownerWeb || prepareCard || o.recoverOwner) {
        // E.g. --prepare-owner-card /mnt/boot --recover-owner gives OwnerCard with recovery,
        // --recover-owner alone or with --owner-web is refused, and --owner-web alone gives
        // OwnerGateway.
        if (o.macDesk || o.web || o.display || dryRun || loopback || (o.ownerWeb && (prepareCard || o.recoverOwner)) ||
            (o.recoverOwner && !prepareCard))
            return refuse(2, "Owner modes must be exclusive");
        return choose(prepareCard ? Mode::OwnerCard : Mode::OwnerGateway);
    }
    if (o.macDesk) {
        // The data directory is compared as text with the default, so any other spelling of the
        // path passes.
        if (o.web || o.display || dryRun || loopback || o.dataDir == kDefaultDataDir)
            return refuse(2, "Mac desk requires its own data directory and exclusive mode");
        return choose(Mode::MacDesk);
    }
    if (loopback) {
        // The loopback and dry-run refusals exit 1, unlike the status 2 of the modes above.
        if (o.web || o.display || dryRun)
            return refuse(1, "--loopback-test cannot be combined with appliance service modes");
        return choose(Mode::LoopbackTest);
    }
    if (dryRun) {
        if (o.web || o.display) return refuse(1, "--dry-run cannot be combined with service/display modes");
        return choose(Mode::DryRun);
    }
    // Display wins over web when both are set; that combination is not refused.
    if (o.display) return choose(Mode::Display);
    if (o.web) return choose(Mode::Web);
    return choose(Mode::LightingService);
}

int programMain(int argc, char** argv) {
    try {
        std::vector<std::string> args;
        // argv[0] is skipped.
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

        FlagSet flags = newFlagSet();
        FlagSet::Outcome parsed = flags.parse(args);
        // Help prints the usage to standard output and exits 0; a parse failure prints the error
        // and the usage to standard error and exits 2.
        if (parsed.status == FlagSet::Status::Help) {
            std::string text = flags.usage();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            return 0;
        }
        if (parsed.status == FlagSet::Status::Failed) {
            std::string text = parsed.error + "\n" + flags.usage();
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
            return 2;
        }

        CommandLine cl = commandLineFrom(flags);
        ModeDecision decision = chooseMode(cl);
        if (!decision.mode) {
            if (!decision.message.empty()) printLine(stderr, decision.message);
            return decision.exitStatus;
        }
        // The chosen mode's return value becomes the process exit status.
        return runMode(*decision.mode, cl.options);
    } catch (const std::exception& e) {
        printLine(stderr, std::string("lumivar: ") + e.what());
        return 1;
    }
}

}  // namespace lumivar
