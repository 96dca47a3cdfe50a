/*
 * Tests the command-line flag parser: each case builds a fresh FlagSet from sample(), parses one
 * argument list, then reads back values, positional arguments, named flags, status and error text.
 * Parsing accepts one or two dashes, takes a value after '=' or from the next argument, and stops
 * at the first plain word, a lone "-" or "--". The last test checks that the program's own flag
 * set lists every flag with its help text and default.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "flags.hpp"

using namespace lumivar;

namespace {

using Args = std::vector<std::string>;

// Four flags of three kinds. "on" defaults to true so a test can tell a boolean left alone from
// one that was set, and "port" defaults to 7 so a refused integer can be seen to leave it
// unchanged.
FlagSet sample() {
    FlagSet f("prog");
    f.addBool("web", false, "Serve");
    f.addBool("on", true, "Starts on");
    f.addString("listen", ":8080", "Listen address");
    f.addInt("port", 7, "A port");
    return f;
}

// Each case checks the final listen value and the positional arguments left once parsing stops.
TEST(Flags, ValuesInEveryForm) {
    struct Case {
        Args args;
        std::string listen;
        Args positional;
    };
    // A later value overrides an earlier one, and a value after '=' may itself contain '=' or be
    // empty. "--" is dropped once, and everything after it, including a second "--", is
    // positional. A lone "-" or any plain word ends the flags and is kept as positional.
    const std::vector<Case> cases = {
        {{"--listen", ":1"}, ":1", {}},
        {{"-listen", ":1"}, ":1", {}},
        {{"--listen=:1"}, ":1", {}},
        {{"-listen=:1"}, ":1", {}},
        {{"--listen=a=b"}, "a=b", {}},
        {{"--listen="}, "", {}},
        {{"--listen", "-x"}, "-x", {}},  // the next argument is the value, whatever it looks like
        {{"--listen", ""}, "", {}},
        {{"--listen=a", "--listen=b"}, "b", {}},
        {{"--", "--listen=:1"}, ":8080", {"--listen=:1"}},
        {{"-", "--listen=:1"}, ":8080", {"-", "--listen=:1"}},
        {{"file", "--listen=:1"}, ":8080", {"file", "--listen=:1"}},
        {{"--listen=:2", "--", "--", "x"}, ":2", {"--", "x"}},
    };
    for (const auto& c : cases) {
        FlagSet f = sample();
        auto r = f.parse(c.args);
        ASSERT_EQ(r.status, FlagSet::Status::Ok) << c.args[0] << ": " << r.error;
        EXPECT_EQ(f.stringValue("listen"), c.listen) << c.args[0];
        EXPECT_EQ(f.positional(), c.positional) << c.args[0];
    }
}

// namedFlags lists each flag once, in the order first given, even when it is repeated. named stays
// true when the value given is false, and an unnamed flag keeps its default.
TEST(Flags, NamedFlagsAreCountedOnce) {
    FlagSet f = sample();
    ASSERT_EQ(f.parse({"--listen=", "-web", "--listen", "x", "--web=false"}).status, FlagSet::Status::Ok);
    EXPECT_EQ(f.namedFlags(), (Args{"listen", "web"}));
    EXPECT_TRUE(f.named("web"));
    EXPECT_FALSE(f.boolValue("web"));
    EXPECT_FALSE(f.named("port"));
    EXPECT_EQ(f.intValue("port"), 7);
}

// Booleans accept 1, t, T, true, TRUE and True and the matching false forms, and take a value only
// after '='.
TEST(Flags, BooleansTakeAValueOnlyAfterEquals) {
    struct Case {
        std::string arg;
        bool value;
    };
    const std::vector<Case> ok = {
        {"--web", true},        {"-web", true},         {"--web=1", true},    {"--web=t", true},
        {"--web=T", true},      {"--web=true", true},   {"--web=TRUE", true}, {"--web=True", true},
        {"--web=0", false},     {"--web=f", false},     {"--web=F", false},   {"--web=false", false},
        {"--web=FALSE", false}, {"--web=False", false},
    };
    for (const auto& c : ok) {
        FlagSet f = sample();
        auto r = f.parse({c.arg});
        ASSERT_EQ(r.status, FlagSet::Status::Ok) << c.arg << ": " << r.error;
        EXPECT_EQ(f.boolValue("web"), c.value) << c.arg;
    }
    // A following argument is not the boolean's value: it ends the flags.
    FlagSet f = sample();
    ASSERT_EQ(f.parse({"--web", "false", "--on=false"}).status, FlagSet::Status::Ok);
    EXPECT_TRUE(f.boolValue("web"));
    EXPECT_TRUE(f.boolValue("on"));
    EXPECT_EQ(f.positional(), (Args{"false", "--on=false"}));

    // Mixed case such as tRUE, an empty value, other words, other numbers and a leading space are
    // refused. substr(6) drops the six characters of "--web=", so "--web=yes" is quoted as "yes".
    for (std::string bad : {"--web=yes", "--web=", "--web=tRUE", "--web=2", "--web= true"}) {
        FlagSet g = sample();
        auto r = g.parse({bad});
        EXPECT_EQ(r.status, FlagSet::Status::Failed) << bad;
        EXPECT_EQ(r.error, "invalid boolean value \"" + bad.substr(6) + "\" for --web: parse error");
    }
}

// Accepted integers take an optional sign and either a 0x or 0X hex prefix, a 0o or 0O octal
// prefix or a leading 0 for octal, so 017 is 15 and -0x10 is -16. The range is that of int64_t,
// and these cases pass the value as a separate argument.
TEST(Flags, IntegerBasesAndSigns) {
    struct Case {
        std::string text;
        int64_t value;
    };
    const std::vector<Case> ok = {
        {"0", 0},
        {"10", 10},
        {"-10", -10},
        {"+7", 7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"-0x10", -16},
        {"0o17", 15},
        {"0O17", 15},
        {"017", 15},
        {"-017", -15},
        {"00", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
    };
    for (const auto& c : ok) {
        FlagSet f = sample();
        auto r = f.parse({"--port", c.text});
        ASSERT_EQ(r.status, FlagSet::Status::Ok) << c.text << ": " << r.error;
        EXPECT_EQ(f.intValue("port"), c.value) << c.text;
    }
    struct Bad {
        std::string text;
        std::string reason;
    };
    // The refusals use the '=' form so that an empty value can be given. 08 fails because 8 is not
    // an octal digit, and underscores, 0b, double signs and fractions also fail as "parse error".
    // Values past the int64_t limits report "value out of range", including 0x8000000000000000,
    // which is one above INT64_MAX.
    const std::vector<Bad> bad = {
        {"", "parse error"},
        {"abc", "parse error"},
        {"12a", "parse error"},
        {" 1", "parse error"},
        {"08", "parse error"},
        {"0x", "parse error"},
        {"0o", "parse error"},
        {"0o8", "parse error"},
        {"1_000", "parse error"},
        {"0b101", "parse error"},
        {"--1", "parse error"},
        {"1.5", "parse error"},
        {"9223372036854775808", "value out of range"},
        {"-9223372036854775809", "value out of range"},
        {"0x8000000000000000", "value out of range"},
    };
    for (const auto& c : bad) {
        FlagSet f = sample();
        auto r = f.parse({"--port=" + c.text});
        EXPECT_EQ(r.status, FlagSet::Status::Failed) << c.text;
        EXPECT_EQ(r.error, "invalid value \"" + c.text + "\" for --port: " + c.reason);
        EXPECT_EQ(f.intValue("port"), 7) << "a refused value must not be stored";
    }
}

// Unknown flags are reported with two dashes and without any value, so "-nope=1" reports --nope. A
// string or integer flag at the end has no argument, and three dashes or an empty name before '='
// is bad syntax.
TEST(Flags, ErrorsAndHelp) {
    struct Case {
        Args args;
        FlagSet::Status status;
        std::string error;
    };
    // Any help spelling gives Help with no error, even with an unknown flag after it, so parsing
    // stops at help; after a plain word, "-h" is positional and the result is Ok.
    const std::vector<Case> cases = {
        {{"--nope"}, FlagSet::Status::Failed, "flag provided but not defined: --nope"},
        {{"-nope=1"}, FlagSet::Status::Failed, "flag provided but not defined: --nope"},
        {{"--web", "--listen"}, FlagSet::Status::Failed, "flag needs an argument: --listen"},
        {{"--port"}, FlagSet::Status::Failed, "flag needs an argument: --port"},
        {{"---web"}, FlagSet::Status::Failed, "bad flag syntax: ---web"},
        {{"-=x"}, FlagSet::Status::Failed, "bad flag syntax: -=x"},
        {{"--=x"}, FlagSet::Status::Failed, "bad flag syntax: --=x"},
        {{"-h"}, FlagSet::Status::Help, ""},
        {{"-help"}, FlagSet::Status::Help, ""},
        {{"--help"}, FlagSet::Status::Help, ""},
        {{"--web", "--help", "--nope"}, FlagSet::Status::Help, ""},
        {{"file", "-h"}, FlagSet::Status::Ok, ""},
    };
    for (const auto& c : cases) {
        FlagSet f = sample();
        auto r = f.parse(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.error, c.error) << c.args[0];
    }
}

// The listing is the program's reference card: every flag with its help text
// exactly as written and its default.
TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
    // Boolean entries show no type word, while string and int entries show "string" or "int". The
    // help text sits on the next line indented eight spaces, and string defaults appear quoted,
    // including the empty "".
    const std::vector<std::string> entries = {
        "--web-preview\n        Disposable loopback web desk with the venue rehearsal show (default false)\n",
        "--update-dir string\n        Root-owned software update receipts (default \"/var/lib/lumivar-update\")\n",
        "--owner-web\n        Separate HTTPS owner gateway; requires provisioned owner state (default false)\n",
        "--owner-dir string\n        Private owner state (default \"/var/lib/lumivar-owner\")\n",
        "--owner-runtime string\n        Owner runtime bridge (default \"/run/lumivar-owner\")\n",
        "--owner-listen string\n        HTTPS owner address (default \":8443\")\n",
        "--owner-upstream string\n        Loopback desk upstream (default \"http://127.0.0.1:8080\")\n",
        "--remote-connector\n        Unprivileged outbound central-service connector (default false)\n",
        "--remote-dir string\n        Private remote identity (default \"/var/lib/lumivar-remote\")\n",
        "--remote-socket string\n        Owner-only remote control socket (default "
        "\"/run/lumivar-remote/owner.sock\")\n",
        "--remote-defaults string\n        Non-secret image server defaults (default "
        "\"/etc/lumivar/remote-defaults.json\")\n",
        "--remote-generation string\n        Physical owner recovery generation (default "
        "\"/etc/lumivar/remote-generation\")\n",
        "--remote-host-key string\n        Pi SSH public host key (default \"/etc/ssh/ssh_host_ed25519_key.pub\")\n",
        "--remote-authorized-keys string\n        Installed SSH login policy (default "
        "\"/etc/ssh/lumivar-admin-authorized-keys\")\n",
        "--remote-development\n        Explicit loopback-only connector rehearsal; never used by images (default "
        "false)\n",
        "--remote-test-ssh-port int\n        Alternate loopback SSH port for explicit development only (default 0)\n",
        "--prepare-owner-card string\n        Prepare a mounted owner-enabled boot volume (default \"\")\n",
        "--recover-owner\n        Replace owner access on the next boot; requires physical card access (default "
        "false)\n",
        "--mac-desk\n        Supervised Mac desk on a private loopback port (default false)\n",
        "--loopback-test string\n        Explicit local-only simulation routes JSON; never used by Pi startup "
        "(default \"\")\n",
        "--data-dir string\n        Persistent appliance directory (default \"/var/lib/lumivar\")\n",
        "--dry-run string\n        Read an offline JSON scenario and capture simulated frames; never starts "
        "appliance services (default \"\")\n",
        "--display\n        Show read-only status in the current text console (diagnostic) (default false)\n",
        "--web\n        Serve the read-only local status and setup dashboard (default false)\n",
        "--listen string\n        Dashboard listen address (used only with --web) (default \":8080\")\n",
        "--branding string\n        Branding JSON path (default \"/etc/lumivar/branding.json\")\n",
    };
    // newFlagSet builds the program's real flags. Counting each "\n  --" gives the number of
    // entries, so an extra or missing flag changes the count; the order of entries is not checked.
    const std::string usage = newFlagSet().usage();
    EXPECT_EQ(usage.rfind("Usage: lumivar [flags]\n", 0), 0u) << usage;
    size_t listed = 0;
    for (size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) ++listed;
    EXPECT_EQ(listed, entries.size()) << usage;
    for (const auto& e : entries) EXPECT_NE(usage.find("\n  " + e), std::string::npos) << e;
}

}  // namespace
