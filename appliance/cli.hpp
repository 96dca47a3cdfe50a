// Program entry: command line, mode choice, exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flags.hpp"

namespace lumivar {

// The values of every command-line flag.
struct Options {
    bool webPreview = false;
    std::string updateDir;
    bool ownerWeb = false;
    std::string ownerDir;
    std::string ownerRuntime;
    std::string ownerListen;
    std::string ownerUpstream;
    bool remoteConnector = false;
    std::string remoteDir;
    std::string remoteSocket;
    std::string remoteDefaults;
    std::string remoteGeneration;
    std::string remoteHostKey;
    std::string remoteAuthorizedKeys;
    bool remoteDevelopment = false;
    int64_t remoteTestSSHPort = 0;
    std::string prepareOwnerCard;
    bool recoverOwner = false;
    bool macDesk = false;
    std::string loopbackTest;
    std::string dataDir;
    std::string dryRun;
    bool display = false;
    bool web = false;
    std::string listen;
    std::string branding;
};

// The parsed command line: flag values, the flags named on it, and the
// positional arguments.
struct CommandLine {
    Options options;
    std::vector<std::string> named;
    std::vector<std::string> positional;
};

enum class Mode {
    LightingService,
    Web,
    Display,
    WebPreview,
    OwnerGateway,
    OwnerCard,
    RemoteConnector,
    MacDesk,
    LoopbackTest,
    DryRun,
};

// "lighting state service", "web service", "owner gateway" and so on.
const char* modeName(Mode mode);

// Either a mode to run, or an exit status with a one-line message for
// standard error.
struct ModeDecision {
    std::optional<Mode> mode;
    int exitStatus = 0;
    std::string message;
};

// Every flag of the program with its default and help text.
FlagSet newFlagSet();
// The command line a parsed flag set holds.
CommandLine commandLineFrom(const FlagSet& flags);

// The mode choice: which mode the command line asks for, or why it is refused.
ModeDecision chooseMode(const CommandLine& cl);

int programMain(int argc, char** argv);

}  // namespace lumivar
