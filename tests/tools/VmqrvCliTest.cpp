// The vmqrv tool run as a user runs it: its exit codes, what it reads on standard input, what it
// writes on standard output, and the error text on standard error; against the embedded service
// against a quorvane-service process on a temporary Unix socket (on Windows on a TCP port of the
// loopback), and against a scripted peer.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/version.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/FakeService.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/ServiceProcess.h"

namespace {

using namespace Velmora::Net::VmQuorvane::Testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Bounds one run of a program, or one wait for a child's output, and not a whole test: a test with
// several runs may take a multiple of it. A run that is cut off shows up as `timedOut` in its
// Outcome, so a hanging tool ends as a failed expectation rather than a stuck test program.
constexpr std::chrono::seconds runLimit{20};
// Holds the start of the note only, without its line end, so it is matched as a prefix or a
// substring. VmqrvFailure drops everything from here to the end of that line before it compares
// the error text.
const std::string embeddedNote = "vmqrv: note: the embedded service ends with this process";

// A runtime folder without a socket, so that no service of the user who runs the tests is found.
const std::string noRuntimeFolder = "/nonexistent/runtime";

// Runs vmqrv with VMQRV_ENDPOINT and the timeouts unset unless @p environment sets them, and
// XDG_RUNTIME_DIR a folder without a service's socket.
Outcome vmqrv(const std::vector<std::string>& arguments, const std::string& input = {},
              EnvironmentChanges environment = {}) {
    // `emplace` inserts a key only where it is absent, so whatever the caller passed wins and
    // these four lines are mere defaults. Plain assignment would overwrite the endpoint that
    // nearly every test passes in. The map is a copy, so shared constants such as `unreachable`
    // stay as they are.
    environment.emplace("XDG_RUNTIME_DIR", noRuntimeFolder);
    environment.emplace("VMQRV_ENDPOINT", std::nullopt);
    environment.emplace("VMQRV_TIMEOUT_MS", std::nullopt);
    environment.emplace("VMQRV_CONNECT_TIMEOUT_MS", std::nullopt);
    return runProgram(VMQRV_PROGRAM, arguments, input, environment, runLimit);
}

// Appends the two options after whatever is there, so a positional argument keeps its place:
// {"put", "-"} becomes put - --server-id orders --client-id billing. An empty ID is passed on as
// an empty argument of its own, which the EmptyServerId and EmptyClientId cases need.
std::vector<std::string> withIdentity(std::vector<std::string> arguments,
                                      const std::string& serverId, const std::string& clientId) {
    arguments.insert(arguments.end(), {"--server-id", serverId, "--client-id", clientId});
    return arguments;
}

// Fails unless every text of @p parts occurs in @p text, each after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    // Each search starts where the last match ended, so two parts cannot share characters: in "ab"
    // the parts "ab" and "b" fail, because after the first match the position is 2 and nothing is
    // left.
    std::size_t position = 0;
    for (const std::string& part : parts) {
        const std::size_t found = text.find(part, position);
        // A failed ASSERT returns from this helper only. The test is marked as failed, but the
        // caller goes on with its next statement.
        ASSERT_NE(found, std::string::npos)
            << "\"" << part << "\" missing after offset " << position << " in:\n"
            << text;
        position = found + part.size();
    }
}

// --- Usage -----------------------------------------------------------------------------------

struct UsageCase {
    // Becomes the last part of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores, which is all that GoogleTest accepts there. The same goes
    // for `name` in the other case tables.
    std::string name;
    std::vector<std::string> arguments;
    // A piece of standard error is enough. Where the text begins with "vmqrv: " or ends with a
    // line end, the case also pins where the message starts or stops.
    std::string errorText;
    // Entries here win over the test's own VMQRV_ENDPOINT, which is how the cases about a
    // malformed endpoint variable get their value through.
    EnvironmentChanges environment = {};
    // The case reads a Unix socket endpoint before the fault it is about; on Windows the
    // endpoint's refusal comes first.
    bool unixSocketFirst = false;
};

// GoogleTest finds this overload through the namespace of UsageCase and prints the parameter with
// it. Without it, a failure would show the bytes of the struct instead of the case's name.
void PrintTo(const UsageCase& usage, std::ostream* stream) {
    *stream << usage.name;
}

class VmqrvUsage : public ::testing::TestWithParam<UsageCase> {};

// An endpoint where nobody listens: a Unix socket that does not exist, on Windows a TCP port of
// the loopback that is no service's.
#if defined(_WIN32)
const std::string nobodyListens = "tcp:127.0.0.1:1";
#else
// The folder is missing too, so no process can have a socket at this path by chance.
const std::string nobodyListens = "unix:/nonexistent/quorvane.sock";
#endif

TEST_P(VmqrvUsage, ExitsTwoWithTheReasonOnStandardError) {
#if defined(_WIN32)
    // The skip depends on the case, not on the whole test: usage errors that are found before any
    // Unix socket endpoint is looked at are checked on Windows as well.
    if (GetParam().unixSocketFirst) {
        GTEST_SKIP() << "names a Unix socket endpoint, and Unix sockets are not offered on Windows";
    }
#endif
    // Every case points at a socket nobody listens on: nothing may be sent before the refusal.
    EnvironmentChanges environment = GetParam().environment;
    // Keeps the endpoint of a case that brings its own. For the rest, the exit code tells the two
    // outcomes apart: a tool that tried to connect here would end with 1, as VmqrvFailure expects,
    // and not with the 2 checked below.
    environment.emplace("VMQRV_ENDPOINT", nobodyListens);
    const Outcome outcome = vmqrv(GetParam().arguments, {}, environment);
    // Stops the test at a run that was cut off, since its exit code and output would say nothing
    // about the refusal.
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    // No case of this table passes --json, so a refusal must leave standard output empty. With
    // --json an error object is printed there, which VmqrvJsonFailure covers.
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr(GetParam().errorText));
}

// The members are filled by position, so a case that sets only the last one, `unixSocketFirst`,
// has to write an empty {} for the environment before it. The numeric cases lie just outside or
// far from the allowed range: an interval of 5 where 10 is the least, a timeout of 0 where 1 is.
// Items of an endpoint list are counted from 1, so in "a,,b" the empty one is item 2.
const UsageCase usageCases[] = {
    {"NoSubcommand", {}, "A subcommand is required"},
    {"UnknownSubcommand",
     {"frobnicate"},
     "vmqrv: unknown subcommand \"frobnicate\" of vmqrv; did you mean \"register\"? (vmqrv "
     "--help lists them)\n"},
    {"MistypedSubcommandAfterAGlobalOption",
     {"--endpoint", "embedded", "stauts"},
     "unknown subcommand \"stauts\" of vmqrv; did you mean \"status\"?"},
    {"MistypedAdminSubcommand",
     {"admin", "purg", "--server-id", "s"},
     "unknown subcommand \"purg\" of vmqrv admin; did you mean \"purge\"?"},
    {"UnknownOption", {"status", "--bogus"}, "--bogus"},
    {"RegisterWithoutServerId", {"register", "--client-id", "b"}, "--server-id is required"},
    {"PutWithoutClientId", {"put", "--server-id", "a"}, "--client-id is required"},
    {"GetWithoutServerId", {"get", "--client-id", "b"}, "--server-id is required"},
    {"OptionWithoutValue", {"clients", "--server-id"}, "--server-id"},
    {"UnregisterWithoutIdentity", {"unregister"}, "is required"},
    {"IntervalTooShort", withIdentity({"get", "--follow", "--interval-ms", "5"}, "a", "b"),
     "--interval-ms: must be a whole number of milliseconds from 10 to 10000, not \"5\"\n"},
    {"IntervalNotANumber", withIdentity({"get", "--interval-ms", "soon"}, "a", "b"),
     "--interval-ms"},
    {"EndpointOfAnotherKind",
     {"status", "--endpoint", "http://localhost"},
     "expected embedded, unix:PATH, tcp:HOST:PORT or tls:HOST:PORT"},
    {"EventsFileMissing", withIdentity({"put", "/nonexistent/events.txt"}, "a", "b"),
     "/nonexistent/events.txt"},
    {"EventsFileIsAFolder", withIdentity({"put", "/"}, "a", "b"), "directory"},
    {"TwoEventsFiles", withIdentity({"put", "-", "second"}, "a", "b"), "second"},
    {"EmptyServerId", withIdentity({"register"}, "", "b"), "--server-id: must not be empty"},
    {"EmptyClientId", withIdentity({"get"}, "a", ""), "--client-id: must not be empty"},
    {"EmptyIdBeforeClients", withIdentity({"clients"}, "", "b"), "--server-id: must not be empty"},
    {"EmptyIdBeforePut", withIdentity({"put"}, "a", ""), "--client-id: must not be empty"},
    {"TimeoutZero", {"--timeout-ms", "0", "status"}, "--timeout-ms"},
    {"TimeoutNotANumber",
     {"status", "--timeout-ms", "soon"},
     "--timeout-ms: must be a whole number of milliseconds from 1 to 86400000, not \"soon\"\n"},
    {"WaitWithFollow", withIdentity({"get", "--follow", "--wait-ms", "100"}, "a", "b"),
     "--follow excludes --wait-ms"},
    {"IdentityOnStatus", withIdentity({"status"}, "a", "b"), "--server-id"},
    {"MalformedEndpointVariable",
     {"status"},
     "vmqrv: VMQRV_ENDPOINT: endpoint \"unix/tmp/q.sock\": expected embedded, unix:PATH, "
     "tcp:HOST:PORT or tls:HOST:PORT\n",
     {{"VMQRV_ENDPOINT", "unix/tmp/q.sock"}}},
    {"MalformedTimeoutVariable",
     withIdentity({"register"}, "s", "c"),
     "vmqrv: VMQRV_TIMEOUT_MS: \"abc\" is not a number of milliseconds from 1 to 86400000\n",
     {{"VMQRV_TIMEOUT_MS", "abc"}}},
    {"EndpointOptionWithoutPath",
     {"--endpoint", "unix:", "status"},
     "names no socket path",
     {},
     true},
    // --endpoint is refused with the channel's own words, while the command line is read.
    {"EndpointListWithAnItemOfAnotherKind",
     {"status", "--endpoint", "unix:/tmp/q.sock, http://localhost"},
     "--endpoint: endpoint \"http://localhost\": expected embedded, unix:PATH, tcp:HOST:PORT or "
     "tls:HOST:PORT\n",
     {},
     true},
    {"EndpointListWithAnEmptyItem",
     {"--endpoint", "unix:/tmp/a.sock,,unix:/tmp/b.sock", "status"},
     "--endpoint: item 2 of \"unix:/tmp/a.sock,,unix:/tmp/b.sock\" is empty\n",
     {},
     true},
    {"EndpointListNamingOneTwice",
     {"--endpoint", "tcp:127.0.0.1:7000, tcp:127.0.0.1:7000", "status"},
     "--endpoint: tcp:127.0.0.1:7000 is named twice in"},
    {"EmbeddedInAList",
     {"status"},
     "vmqrv: VMQRV_ENDPOINT: \"embedded, unix:/tmp/q.sock\": embedded cannot stand in a list with "
     "other endpoints\n",
     {{"VMQRV_ENDPOINT", "embedded, unix:/tmp/q.sock"}},
     true},
    {"ConnectTimeoutZero", {"--connect-timeout-ms", "0", "status"}, "--connect-timeout-ms"},
    {"MalformedConnectTimeoutVariable",
     {"status"},
     "vmqrv: VMQRV_CONNECT_TIMEOUT_MS: \"2s\" is not a number of milliseconds from 1 to "
     "86400000\n",
     {{"VMQRV_CONNECT_TIMEOUT_MS", "2s"}}},
};

INSTANTIATE_TEST_SUITE_P(BadCommandLines, VmqrvUsage, ::testing::ValuesIn(usageCases),
                         [](const auto& info) { return info.param.name; });

// --- Help ------------------------------------------------------------------------------------

struct HelpCase {
    // Serves three ends: the argument passed to the tool, the expected usage line and the test's
    // name. Because of the last, a subcommand with a hyphen could not be put in this table as it
    // stands.
    std::string subcommand;
    std::vector<std::string> options; // the subcommand's own options, all listed
};

void PrintTo(const HelpCase& help, std::ostream* stream) {
    *stream << help.subcommand;
}

class VmqrvHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(VmqrvHelp, ListsTheSubcommandsOwnOptionsOnlyAndExitsZero) {
    // Each of these is checked both ways for every subcommand: it must be listed where the case
    // names it and be absent where it does not. An option that is missing from this list is not
    // checked at all, so a new option has to be added here as well as to its cases.
    const std::vector<std::string> everyOption = {
        "--server-id", "--client-id", "--locale",      "--correlation-id", "--json",
        "--follow",    "--wait-ms",   "--interval-ms", "--register"};
    const HelpCase& help = GetParam();
    for (const char* flag : {"--help", "-h"}) {
        const Outcome outcome = vmqrv({help.subcommand, flag});
        EXPECT_EQ(outcome.exitCode, 0) << flag;
        EXPECT_EQ(outcome.err, "") << flag;
        EXPECT_THAT(outcome.out, HasSubstr("Usage: vmqrv " + help.subcommand)) << flag;
        for (const std::string& option : everyOption) {
            const bool own =
                std::find(help.options.begin(), help.options.end(), option) != help.options.end();
            // Two spaces or a comma before the name mark an entry of the option list; a mention
            // within a sentence has one space before it and does not count. For `status`, "
            // --json" must be found, while "  --follow" and ",--follow" must both be missing.
            EXPECT_EQ(outcome.out.find("  " + option) != std::string::npos ||
                          outcome.out.find("," + option) != std::string::npos,
                      own)
                << help.subcommand << " " << flag << " " << option << ":\n"
                << outcome.out;
        }
        EXPECT_THAT(outcome.out, Not(HasSubstr("not used")));
        // The global options are named, not listed as the subcommand's own.
        EXPECT_THAT(outcome.out, HasSubstr("--endpoint, --timeout-ms and --connect-timeout-ms may "
                                           "also be given here"));
    }
}

// The options shared by the subcommands that act for one client. It has to stand above
// `helpCases`: variables of one source file are initialised from top to bottom, and the table
// reads this one while it is built.
const std::vector<std::string> identity = {"--server-id", "--client-id", "--locale"};

// Takes the first list by value, so joining options to `identity` leaves `identity` itself
// unchanged for the next case.
std::vector<std::string> plus(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// An empty list is a check too: for `demo`, none of the nine options in `everyOption` may be
// listed.
const HelpCase helpCases[] = {
    {"status", {"--json"}},
    {"register", plus(identity, {"--json"})},
    {"clients", plus(identity, {"--json", "--register"})},
    {"put", plus(identity, {"--correlation-id", "--json"})},
    {"get", plus(identity, {"--correlation-id", "--json", "--follow", "--wait-ms", "--interval-ms",
                            "--register"})},
    {"unregister", plus(identity, {"--json"})},
    {"demo", {}},
};

INSTANTIATE_TEST_SUITE_P(EachSubcommand, VmqrvHelp, ::testing::ValuesIn(helpCases),
                         [](const auto& info) { return info.param.subcommand; });

TEST(VmqrvHelpTop, ListsEverySubcommandAndTheExitCodes) {
    const Outcome outcome = vmqrv({"--help"});
    EXPECT_EQ(outcome.exitCode, 0);
    std::vector<std::string> subcommands = {"status", "register",   "clients", "put",
                                            "get",    "unregister", "demo",    "admin"};
#ifdef VMQRV_SERVICE_METRICS
    // The subcommand is expected only in a build that defines the macro; the tests of
    // service-stats further down depend on the same one.
    subcommands.push_back("service-stats");
#endif
    for (const std::string& subcommand : subcommands) {
        // Line start, two spaces, the name and a space match an entry of the subcommand list. The
        // name in running text does not satisfy this, and neither does a longer word that begins
        // with it.
        EXPECT_THAT(outcome.out, HasSubstr(std::string("\n  ") + subcommand + " "));
    }
    EXPECT_THAT(outcome.out, HasSubstr("0 success, 1 service or transport failure, 2 usage, 3 get "
                                       "--wait-ms without events"));
    EXPECT_THAT(outcome.out, HasSubstr("VMQRV_TIMEOUT_MS"));
    EXPECT_THAT(outcome.out, HasSubstr("VMQRV_CONNECT_TIMEOUT_MS"));
    for (const char* option : {"--endpoint", "--timeout-ms", "--connect-timeout-ms", "--version"}) {
        EXPECT_THAT(outcome.out, HasSubstr(option));
    }
}

TEST(VmqrvHelpTop, VersionNamesTheToolAndTheLibrary) {
    const Outcome outcome = vmqrv({"--version"});
    EXPECT_EQ(outcome.exitCode, 0);
    // The whole output is compared, line end included. Tool and library are both expected to
    // report the version that this test was compiled with.
    EXPECT_EQ(outcome.out, std::string("vmqrv ") + VMQRV_VERSION_STRING + " (library " +
                               VMQRV_VERSION_STRING + ")\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(VmqrvHelpTop, GetExplainsTheRegistrationOfEachInvocation) {
    const Outcome outcome = vmqrv({"get", "--help"});
    EXPECT_THAT(outcome.out, HasSubstr("--follow"));
    EXPECT_THAT(outcome.out, HasSubstr("--interval-ms"));
    EXPECT_THAT(outcome.out, HasSubstr("registering again is harmless"));
}

// --- The embedded service ----------------------------------------------------------------------

TEST(VmqrvEmbedded, StatusSaysTheServiceAnswers) {
    const Outcome outcome = vmqrv({"status", "--endpoint", "embedded"});
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.out, "the service at embedded answers\n");
    // Asking for the status leaves standard error empty even on the embedded service, whereas
    // `put` writes the note about it there.
    EXPECT_EQ(outcome.err, "");
}

// Without --endpoint and VMQRV_ENDPOINT: the user's own service where its socket exists, else
// the system service's; the tool creates no folder.
TEST(VmqrvDefaultEndpoint, IsTheUsersServiceElseTheSystemServices) {
#if defined(_WIN32)
    const Outcome outcome = vmqrv({"status"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_THAT(outcome.err, HasSubstr("vmqrv: no endpoint: on Windows quorvane-service has no "
                                       "default one"));
#else
    // A fresh folder takes the place of the user's runtime folder, so the outcome does not depend
    // on a service that the user really runs.
    const TempDir runtime;
    const std::string own = runtime.path() + "/quorvane-service.sock";
    {
        ServiceProcess server{"unix:" + own};
        // Passing XDG_RUNTIME_DIR here replaces the default of `vmqrv`, while VMQRV_ENDPOINT stays
        // unset, so the tool has to find the endpoint by itself.
        const Outcome outcome = vmqrv({"status"}, {}, {{"XDG_RUNTIME_DIR", runtime.path()}});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "the service at unix:" + own + " answers\n");
        server.stop(SIGTERM); // which removes its socket
    }
    // This part needs a machine where nothing answers at the system service's socket, since it
    // expects the connection to fail. The error text then shows which endpoint the tool chose.
    const std::string system = "unix:/run/quorvane-service/quorvane-service.sock";
    // Two ways of having no service of one's own: the folder exists but the stopped server's
    // socket is gone, and the folder itself does not exist. Both must lead to the system service.
    // The block above has to be over by now, as a socket left in the first folder would be chosen
    // instead.
    for (const std::string& folder : {runtime.path(), noRuntimeFolder}) {
        const Outcome outcome = vmqrv({"status"}, {}, {{"XDG_RUNTIME_DIR", folder}});
        EXPECT_EQ(outcome.exitCode, 1) << folder;
        EXPECT_THAT(outcome.err, StartsWith("vmqrv: the service at " + system +
                                            " does not answer: cannot connect to " + system))
            << folder;
        // Looking for the user's service must leave nothing behind at the place where it looked.
        EXPECT_FALSE(std::filesystem::exists(folder + "/quorvane-service.sock")) << folder;
    }
    EXPECT_FALSE(std::filesystem::exists(noRuntimeFolder));
#endif
}

TEST(VmqrvEmbedded, EndpointOptionOverridesTheEnvironment) {
    // The variable names a socket that does not exist, so a tool that preferred it would end with
    // 1. Exit code 0 therefore shows that the option won.
    const Outcome outcome = vmqrv({"status", "--endpoint", "embedded"}, {},
                                  {{"VMQRV_ENDPOINT", "unix:/nonexistent/quorvane.sock"}});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "the service at embedded answers\n");
}

// Conventions a script relies on, on the embedded service: where the global options may stand,
// what --json prints, and bare output (nothing at all for an empty list).
struct ConventionCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
    // All of standard output, compared exactly; an empty string demands that nothing is printed,
    // not even a line end.
    std::string out;
};

void PrintTo(const ConventionCase& convention, std::ostream* stream) {
    *stream << convention.name;
}

class VmqrvConvention : public ::testing::TestWithParam<ConventionCase> {};

TEST_P(VmqrvConvention, PrintsExactlyThisAndExitsZero) {
    // The variable points at an absent socket, so a case succeeds only if its own --endpoint is
    // understood at the place where it stands. A new case has to name the embedded service in its
    // arguments.
    const Outcome outcome = vmqrv(GetParam().arguments, GetParam().input,
                                  {{"VMQRV_ENDPOINT", "unix:/nonexistent/quorvane.sock"}});
    ASSERT_FALSE(outcome.timedOut);
    // Standard error is shown when a case fails but is not compared, because a command such as
    // `put` may write the note about the embedded service there.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, GetParam().out);
}

const std::string answers = "the service at embedded answers\n";

// The embedded service ends with the process, so every case begins with no clients and no events,
// and the expected lists are empty. For the same reason the `get` and `clients` cases pass
// --register: without it they would be refused with exit code 1, as GetUnknownClient shows.
const ConventionCase conventionCases[] = {
    {"EndpointBeforeSubcommand", {"--endpoint", "embedded", "status"}, {}, answers},
    {"EndpointAfterSubcommand", {"status", "--endpoint", "embedded"}, {}, answers},
    {"TimeoutBeforeEndpointAfter",
     {"--timeout-ms", "500", "status", "--endpoint", "embedded"},
     {},
     answers},
    {"GlobalOptionsAfterIdentity",
     {"register", "--server-id", "a", "--client-id", "b", "--endpoint", "embedded", "--timeout-ms",
      "100"},
     {},
     ""},
    {"StatusJson",
     {"--endpoint", "embedded", "status", "--json"},
     {},
     "{\"answers\":true,\"endpoint\":\"embedded\"}\n"},
    {"RegisterJsonEmptyList",
     {"--endpoint", "embedded", "register", "--json", "--server-id", "a", "--client-id", "b"},
     {},
     "{\"sharedClients\":[]}\n"},
    {"PutJsonDeliveredToNobody",
     {"--endpoint", "embedded", "put", "--json", "--server-id", "a", "--client-id", "b"},
     "event\n",
     "{\"deliveredTo\":[]}\n"},
    {"GetJsonNoEvents",
     {"--endpoint", "embedded", "get", "--json", "--register", "--server-id", "a", "--client-id",
      "b"},
     {},
     "{\"events\":\"\",\"sharedClients\":[]}\n"},
    {"UnregisterJson",
     {"--endpoint", "embedded", "unregister", "--json", "--server-id", "a", "--client-id", "b"},
     {},
     "{\"remainingClients\":[]}\n"},
    {"GetNothingQueuedPrintsNothing",
     {"--endpoint", "embedded", "get", "--register", "--server-id", "a", "--client-id", "b"},
     {},
     ""},
    {"ClientsOfALonelyClientPrintNothing",
     {"--endpoint", "embedded", "clients", "--register", "--server-id", "a", "--client-id", "b"},
     {},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Scripts, VmqrvConvention, ::testing::ValuesIn(conventionCases),
                         [](const auto& info) { return info.param.name; });

TEST(VmqrvEmbedded, PutWithNoOtherClientDeliversToNobodyAndNotesTheEmbeddedService) {
    const Outcome outcome = vmqrv(
        withIdentity({"put", "--endpoint", "embedded"}, "orders", "billing"), "order 17 paid\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    // Only the beginning is compared, so the rest of the note may change without breaking this
    // test.
    EXPECT_THAT(outcome.err, StartsWith(embeddedNote));
}

TEST(VmqrvEmbedded, DemoShowsEventsPassingFromOneClientToTheOther) {
    // The demonstration runs on the embedded service whatever VMQRV_ENDPOINT says.
    for (const auto& endpoint : std::vector<std::optional<std::string>>{
             std::nullopt, std::string("unix:/nonexistent/quorvane.sock")}) {
        // In the first round the value is std::nullopt, which leaves the variable unset; in the
        // second it names an absent socket. The output must be the same, since only --endpoint can
        // move the demonstration elsewhere.
        const Outcome outcome = vmqrv({"demo"}, {}, {{"VMQRV_ENDPOINT", endpoint}});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        // The order carries the meaning here: "delivered to: shipping" has to come before shipping
        // is unregistered and "delivered to: nobody" after it. The closing count of 3 covers order
        // 17 paid, order 18 paid and order 17 shipped.
        expectInOrder(outcome.out,
                      {"through the service at embedded", "getStatus -> 0",
                       "registerClient -> shares events with: nobody",
                       "registerClient -> shares events with: billing",
                       "getSharedClients -> shipping", "putEvents -> delivered to: shipping",
                       "getEvents ->", "| order 17 paid", "| order 18 paid", "| order 17 shipped",
                       "(no events)", "unregisterClient -> remaining clients: billing",
                       "VmQRVProtocolException* (type -2): Client not Registered "
                       "with Quorvane",
                       "putEvents -> delivered to: nobody",
                       "unregisterClient -> remaining clients: nobody", "Done: 3 events"});
    }
}

// put on a terminal says that it reads standard input, and only there: run under script(1),
// which gives the tool a terminal and ends its input with Ctrl+D.
TEST(VmqrvTerminal, PutSaysThatItReadsStandardInputFromATerminalOnly) {
#if defined(_WIN32)
    GTEST_SKIP() << "gives the tool a terminal with script(1), which Windows does not have";
#else
    const std::string script = "/usr/bin/script";
    if (!std::filesystem::exists(script)) {
        GTEST_SKIP() << script << " (util-linux) is not installed";
    }
    const std::string note = "vmqrv: reading the events from standard input; end them with Ctrl+D";
    // One string rather than a list of arguments, because script hands it to a shell; this also
    // lets the second round add a redirection to it.
    const std::string put =
        std::string(VMQRV_PROGRAM) + " put --endpoint embedded --server-id s --client-id c";
    // The second round differs only in standard input, which the shell takes from /dev/null.
    // Output and errors still go to the terminal in both rounds, so a tool that looked at the
    // wrong stream to decide about the note would fail here.
    for (const bool terminal : {true, false}) {
        const Outcome outcome =
            runProgram(script, {"-qec", terminal ? put : put + " < /dev/null", "/dev/null"},
                       "order 17 paid\n\x04", {{"XDG_RUNTIME_DIR", noRuntimeFolder}}, runLimit);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
        EXPECT_EQ(outcome.out.find(note) != std::string::npos, terminal) << outcome.out;
        // The tool's two streams both end in the terminal, and script copies that to its own
        // standard output. That is why texts from standard error are looked for in `out`.
        EXPECT_THAT(outcome.out, HasSubstr(embeddedNote));
    }
#endif
}

// --- Failures of the service or the transport ------------------------------------------------

struct FailureCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
    // Has to contain VMQRV_ENDPOINT: on Windows the test reads it with `at`, which throws for a
    // missing key.
    EnvironmentChanges environment;
    std::string errorText; // the whole of standard error after the embedded-service note
};

void PrintTo(const FailureCase& failure, std::ostream* stream) {
    *stream << failure.name;
}

class VmqrvFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VmqrvFailure, ExitsOneWithClassAndMessageOnStandardError) {
    // A case passes only if nothing was printed on standard output and, apart from the
    // embedded-service note, standard error holds exactly the expected text.
    const FailureCase& failure = GetParam();
#if defined(_WIN32)
    if (failure.environment.at("VMQRV_ENDPOINT") != "embedded") {
        GTEST_SKIP() << "the service that cannot be reached is an absent Unix socket, and Unix "
                        "sockets are not offered on Windows";
    }
#endif
    const Outcome outcome = vmqrv(failure.arguments, failure.input, failure.environment);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    std::string error = outcome.err;
    // `rfind` with position 0 looks at the very start only, so this is a prefix test. The erase
    // then takes the note's line together with its line end and leaves the failure. If the note
    // had no line end, npos + 1 would wrap to 0, nothing would be erased and the comparison would
    // fail.
    if (error.rfind(embeddedNote, 0) == 0) {
        error.erase(0, error.find('\n') + 1);
    }
    EXPECT_EQ(error, failure.errorText);
}

// The missing folder makes connecting fail at once with "No such file or directory", a reason that
// can be written into the expected texts word for word.
const std::string absentSocket = "/nonexistent/quorvane.sock";
const EnvironmentChanges unreachable{{"VMQRV_ENDPOINT", "unix:" + absentSocket}};
// The form of a failure thrown by the library: its class first, then the message. A failure of the
// tool's own request begins with "vmqrv: " instead.
const std::string cannotConnect =
    "VmQRVConnectionException: cannot connect to unix:" + absentSocket +
    ": No such file or directory\n";
// get and clients first ask whether the client is registered, in a request of the tool's own.
const std::string cannotAsk =
    "vmqrv: cannot connect to unix:" + absentSocket + ": No such file or directory\n";

// The prefix shows which request failed first. Plain `clients` and `get` ask about the
// registration and fail as `cannotAsk`; with --register they skip that question, go straight to
// registering and fail as `cannotConnect`. The two follow cases also show that a follower which
// cannot reach its service at the start ends with 1 instead of trying again.
const FailureCase unreachableCases[] = {
    // getStatus keeps no cause: the tool adds the endpoint and the channel's own reason.
    {"Status",
     {"status"},
     {},
     unreachable,
     "vmqrv: the service at unix:" + absentSocket +
         " does not answer: cannot connect to unix:" + absentSocket +
         ": No such file or directory (VmQRVConnectionException: VmQRV Connection failed)\n"},
    {"Register", withIdentity({"register"}, "s", "c"), {}, unreachable, cannotConnect},
    {"Clients", withIdentity({"clients"}, "s", "c"), {}, unreachable, cannotAsk},
    {"ClientsRegistering",
     withIdentity({"clients", "--register"}, "s", "c"),
     {},
     unreachable,
     cannotConnect},
    {"Put", withIdentity({"put", "-"}, "s", "c"), "event\n", unreachable, cannotConnect},
    {"Get", withIdentity({"get"}, "s", "c"), {}, unreachable, cannotAsk},
    {"Follow", withIdentity({"get", "--follow"}, "s", "c"), {}, unreachable, cannotAsk},
    {"GetUnknownClient",
     withIdentity({"get"}, "s", "shiping"),
     {},
     {{"VMQRV_ENDPOINT", "embedded"}},
     "vmqrv: client \"shiping\" of server ID \"s\" is not registered; vmqrv register registers "
     "it, or --register lets this command do so\n"},
    {"FollowRegistering",
     withIdentity({"get", "--follow", "--register"}, "s", "c"),
     {},
     unreachable,
     cannotConnect},
    {"Unregister", withIdentity({"unregister"}, "s", "c"), {}, unreachable, cannotConnect},
};

INSTANTIATE_TEST_SUITE_P(Unreachable, VmqrvFailure, ::testing::ValuesIn(unreachableCases),
                         [](const auto& info) { return info.param.name; });

// The length 5 is needed: built from the literal alone, the string would end at the zero byte and
// hold just "ab". Counted from 0, a is at 0, b at 1 and the zero byte at 2, which is the offset in
// the message.
const FailureCase refusedCases[] = {
    {"PutZeroByte",
     withIdentity({"put"}, "s", "c"),
     std::string("ab\0cd", 5),
     {{"VMQRV_ENDPOINT", "embedded"}},
     "VmQRVProtocolException: The events hold a zero byte at offset 2; the channel cannot "
     "carry them whole.\n"},
};

INSTANTIATE_TEST_SUITE_P(Refused, VmqrvFailure, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return info.param.name; });

TEST(VmqrvDemoFailure, StopsAtTheFirstFailingStep) {
#if defined(_WIN32)
    GTEST_SKIP() << "the service that cannot be reached is an absent Unix socket, and Unix "
                    "sockets are not offered on Windows";
#endif
    const Outcome outcome = vmqrv({"demo", "--endpoint", "unix:" + absentSocket});
    EXPECT_EQ(outcome.exitCode, 1);
    // The output stops at the heading of the first step, so the steps after it were not begun.
    EXPECT_THAT(outcome.out, EndsWith("1. Is the service there?\n"));
    EXPECT_EQ(outcome.err, "vmqrv: cannot connect to unix:" + absentSocket +
                               ": No such file or directory (VmQRVConnectionException: VmQRV "
                               "Connection failed)\n");
}

// With --json a failure is one object on standard output too; standard error says the same.
struct JsonFailureCase {
    std::string name;
    std::vector<std::string> arguments;
    EnvironmentChanges environment;
    // Usage errors end with 2 under --json as well, so the code is part of the case here and not
    // fixed to 1 as in VmqrvFailure.
    int exitCode;
    std::string out;
};

void PrintTo(const JsonFailureCase& failure, std::ostream* stream) {
    *stream << failure.name;
}

class VmqrvJsonFailure : public ::testing::TestWithParam<JsonFailureCase> {};

TEST_P(VmqrvJsonFailure, PrintsOneObjectWithClassCodeAndMessage) {
    const JsonFailureCase& failure = GetParam();
#if defined(_WIN32)
    if (failure.environment.at("VMQRV_ENDPOINT") != "embedded") {
        GTEST_SKIP() << "the service that cannot be reached is an absent Unix socket, and Unix "
                        "sockets are not offered on Windows";
    }
#endif
    const Outcome outcome = vmqrv(failure.arguments, {}, failure.environment);
    EXPECT_EQ(outcome.exitCode, failure.exitCode) << outcome.err;
    // Exactly one object and one line end. A case whose message holds quotes expects them escaped
    // within the JSON string.
    EXPECT_EQ(outcome.out, failure.out);
    // The object belongs on standard output alone; standard error keeps its plain sentence, which
    // holds no brace in any of these cases.
    EXPECT_THAT(outcome.err, Not(HasSubstr("{")));
}

const std::string absentText =
    "cannot connect to unix:" + absentSocket + ": No such file or directory";

// The class is an exception's name where the library threw and "vmqrv" where the tool itself
// speaks. For the latter the code is null unless the channel supplied one, as it does for the
// failed registration check. AdminOnTheEmbeddedService names the endpoint in the environment too,
// because the Windows check above reads it from there.
const JsonFailureCase jsonFailureCases[] = {
    {"LibraryException", withIdentity({"register", "--json"}, "s", "c"), unreachable, 1,
     "{\"error\":{\"class\":\"VmQRVConnectionException\",\"code\":0,\"message\":\"" + absentText +
         "\"}}\n"},
    {"StatusWithTheCauseAsMessage",
     {"status", "--json"},
     unreachable,
     1,
     "{\"error\":{\"class\":\"VmQRVConnectionException\",\"code\":-1,\"message\":\"the service "
     "at unix:" +
         absentSocket + " does not answer: " + absentText + "\"}}\n"},
    {"RegistrationCheckWithTheChannelsCode", withIdentity({"get", "--json"}, "s", "c"), unreachable,
     1, "{\"error\":{\"class\":\"vmqrv\",\"code\":-2996,\"message\":\"" + absentText + "\"}}\n"},
    {"UnknownClient",
     withIdentity({"clients", "--json"}, "s", "c"),
     {{"VMQRV_ENDPOINT", "embedded"}},
     1,
     "{\"error\":{\"class\":\"vmqrv\",\"code\":null,\"message\":\"client \\\"c\\\" of server ID "
     "\\\"s\\\" is not registered; vmqrv register registers it, or --register lets this command "
     "do so\"}}\n"},
    {"UnusableSetting",
     {"status", "--json"},
     {{"VMQRV_ENDPOINT", "embedded"}, {"VMQRV_TIMEOUT_MS", "0"}},
     2,
     "{\"error\":{\"class\":\"vmqrv\",\"code\":null,\"message\":\"VMQRV_TIMEOUT_MS: \\\"0\\\" is "
     "not a number of milliseconds from 1 to 86400000\"}}\n"},
    {"AdminOnTheEmbeddedService",
     {"admin", "clients", "--json", "--endpoint", "embedded"},
     {{"VMQRV_ENDPOINT", "embedded"}},
     2,
     "{\"error\":{\"class\":\"vmqrv\",\"code\":null,\"message\":\"admin clients: the embedded "
     "service has no admin operations; use --endpoint or VMQRV_ENDPOINT to reach a "
     "quorvane-service\"}}\n"},
};

INSTANTIATE_TEST_SUITE_P(Failures, VmqrvJsonFailure, ::testing::ValuesIn(jsonFailureCases),
                         [](const auto& info) { return info.param.name; });

// --- Against a quorvane-service process ------------------------------------------------------

class VmqrvServer : public ::testing::Test {
protected:
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = {}) {
        // Ties each command to this test's server. Options in `arguments` can still name another
        // endpoint, since --endpoint wins over the variable.
        return vmqrv(arguments, input, {{"VMQRV_ENDPOINT", server_.endpoint()}});
    }
    // Runs a command that must succeed and returns its standard output.
    std::string succeed(const std::vector<std::string>& arguments, const std::string& input = {}) {
        // Demands an empty standard error besides exit code 0. The checks are EXPECT and not
        // ASSERT because a failing ASSERT returns without a value, which this function cannot do.
        // After a failure the caller therefore goes on with whatever was printed.
        const Outcome outcome = run(arguments, input);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        return outcome.out;
    }
    std::string writeFile(const std::string& name, const std::string& text) {
        const std::string path = (std::filesystem::path(folder_) / name).string();
        // Binary mode keeps line ends as they are on Windows. The stream is a temporary, so it is
        // flushed and closed at the end of this statement, before a command can open the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Stops the server with SIGTERM (on Windows, which has no signals, ends it at once).
    void endServer() {
#if defined(_WIN32)
        server_.kill();
#else
        server_.stop(SIGTERM);
#endif
    }
    // Stops the server and returns its request log.
    std::string stopServer() {
        // The server ends first, so that no line can be added to the log while it is read. A test
        // can send it no more requests after this call.
        endServer();
        std::ifstream in(logPath_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The order of these members matters. Folder, log path and server are each built from the ones
    // above, and they are destroyed in reverse, so the server goes before its folder does.
    // GoogleTest creates the fixture anew for each test, which therefore starts with an empty
    // service.
    TempDir dir_;
    std::string folder_ = dir_.path();
    std::string logPath_ = folder_ + "/service.log";
    ServiceProcess server_{listenEndpoint(dir_, "service.sock"), {"--log"}, logPath_};
};

TEST_F(VmqrvServer, EventsPassBetweenInvocationsOfOneServerId) {
    EXPECT_EQ(succeed({"status"}), "the service at " + server_.endpoint() + " answers\n");
    EXPECT_EQ(succeed(withIdentity({"register"}, "orders", "billing")), "");
    // `register` prints the other clients of the same server ID, one on each line, and not the
    // client itself. The next line uses another server ID, so its list is empty although two
    // clients are registered by then.
    EXPECT_EQ(succeed(withIdentity({"register"}, "orders", "shipping")), "billing\n");
    EXPECT_EQ(succeed(withIdentity({"register"}, "stock", "ledger")), "");
    // Registering again is harmless: the list is unchanged.
    EXPECT_EQ(succeed(withIdentity({"register"}, "orders", "billing")), "shipping\n");
    EXPECT_EQ(succeed(withIdentity({"clients"}, "orders", "shipping")), "billing\n");

    // What `put` prints is the list of clients that the events were delivered to; the sender is
    // not among them.
    EXPECT_EQ(succeed(withIdentity({"put", "-"}, "orders", "billing"), "order 17 paid\n"),
              "shipping\n");
    // Ends without a line end on purpose of the check below: the output of `get` must end right
    // there too, with nothing added by the tool.
    const std::string file = writeFile("events.txt", "order 18 paid\norder 17 shipped");
    EXPECT_EQ(succeed(withIdentity({"put", file}, "orders", "billing")), "shipping\n");
    // Registering again keeps the queue; events are written exactly as they were put.
    EXPECT_EQ(succeed(withIdentity({"register"}, "orders", "shipping")), "billing\n");
    // The two deliveries come back joined in the order they were put: the one line from standard
    // input, then the file's two.
    EXPECT_EQ(succeed(withIdentity({"get"}, "orders", "shipping")),
              "order 17 paid\norder 18 paid\norder 17 shipped");
    // Fetching empties the queue. The sender's own queue and that of the other server ID are asked
    // as well and hold nothing.
    EXPECT_EQ(succeed(withIdentity({"get"}, "orders", "shipping")), "");
    EXPECT_EQ(succeed(withIdentity({"get"}, "orders", "billing")), "");
    EXPECT_EQ(succeed(withIdentity({"get"}, "stock", "ledger")), "");

    EXPECT_EQ(succeed(withIdentity({"unregister"}, "orders", "shipping")), "billing\n");
    // With shipping gone, nobody is left to receive the event, so `put` succeeds and prints
    // nothing.
    EXPECT_EQ(succeed(withIdentity({"put"}, "orders", "billing"), "order 19 paid\n"), "");
    EXPECT_EQ(succeed(withIdentity({"unregister"}, "orders", "billing")), "");
}

// Under an access file the registration check needs no operation of its own: the entry may ask
// it about the IDs it covers, and about no others.
TEST(VmqrvAccess, TheRegistrationCheckIsOpenToTheIdsOfTheEntryOnly) {
#if defined(_WIN32)
    GTEST_SKIP() << "a POSIX user named in the access file on a Unix socket: none on Windows";
#else
    const TempDir dir;
    const passwd* entry = ::getpwuid(::geteuid());
    // A user ID without an entry in the user database yields a null pointer; the number then
    // stands in for the name.
    const std::string user = entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
    // The entry covers the server ID orders, client IDs that begin with ship, and three
    // operations. The IDs below are chosen by this pattern: shipping and shipment match it,
    // billing does not.
    const std::string access = dir.write(
        "access", "user:" + user + " orders ship* registerClient,getEvents,getSharedClients\n");
    ServiceProcess server{"unix:" + dir.path() + "/service.sock", {"--access", access}};
    const EnvironmentChanges environment = {{"VMQRV_ENDPOINT", server.endpoint()}};
    EXPECT_EQ(vmqrv(withIdentity({"register"}, "orders", "shipping"), {}, environment).exitCode, 0);
    const Outcome own = vmqrv(withIdentity({"get"}, "orders", "shipping"), {}, environment);
    EXPECT_EQ(own.exitCode, 0) << own.err;
    // This ID matches ship*, so the service may say whether it is registered, and the tool reports
    // that it is not. For billing below, the answer is a refusal that does not tell whether such a
    // client exists.
    const Outcome unknown = vmqrv(withIdentity({"get"}, "orders", "shipment"), {}, environment);
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_THAT(unknown.err, HasSubstr("\"shipment\" of server ID \"orders\" is not registered"));
    const Outcome other = vmqrv(withIdentity({"get"}, "orders", "billing"), {}, environment);
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "vmqrv: user \"" + user + "\" may not use client ID \"billing\"\n");
#endif
}

// An ID beyond ASCII on the command line reaches the service as it was given and comes back so,
// under a locale whose code page (1252 on Windows) holds no Cyrillic: on Windows the tool reads
// its command line as UTF-16 and runs with UTF-8 as its ANSI code page.
TEST_F(VmqrvServer, ACyrillicIdOnTheCommandLineArrivesWhole) {
    // Written as UTF-8 bytes, two for each of the six letters, so that the value does not depend
    // on how the compiler reads this source.
    const std::string id = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"; // Привет
    // LC_ALL takes precedence over LANG and the other locale variables, so setting both makes the
    // outcome independent of the locale in which the tests are run.
    const EnvironmentChanges latin = {
        {"VMQRV_ENDPOINT", server_.endpoint()}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
    const auto registered = [&](const std::string& clientId) {
        const Outcome outcome = vmqrv(withIdentity({"register"}, "orders", clientId), {}, latin);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        return outcome.out;
    };
    EXPECT_EQ(registered(id), "");
    EXPECT_EQ(registered("billing"), id + "\n");
    // The second registration must meet the first: if the ID had arrived with other bytes this
    // time, the earlier one would be listed here as a different client, next to billing.
    EXPECT_EQ(registered(id), "billing\n");
}

#ifdef VMQRV_SERVICE_METRICS
// service-stats reads the figures of a server started with --metrics, as a table and as JSON.
TEST(VmqrvServiceStats, ShowsTheServersFiguresAsATableAndAsJson) {
    const TempDir dir;
    // Port 0 lets the system pick a free one, so parallel runs do not collide; `metricsUrl` gives
    // the address to use.
    ServiceProcess server{"unix:" + dir.path() + "/service.sock", {"--metrics", "tcp:127.0.0.1:0"}};
    const EnvironmentChanges environment = {{"VMQRV_ENDPOINT", server.endpoint()}};
    for (const char* client : {"billing", "shipping"}) {
        ASSERT_EQ(vmqrv(withIdentity({"register"}, "orders", client), {}, environment).exitCode, 0);
    }
    ASSERT_EQ(vmqrv(withIdentity({"put"}, "orders", "billing"), "one", environment).exitCode, 0);
    // A client that is gone again after this command, so the figures below must still count 2
    // clients.
    ASSERT_EQ(vmqrv({"unregister", "--server-id", "nowhere", "--client-id", "x"}, {}, environment)
                  .exitCode,
              0);

    // No environment is passed, so VMQRV_ENDPOINT is unset: the figures come from the metrics
    // address alone.
    const Outcome table = vmqrv({"service-stats", "--metrics-url", server.metricsUrl()});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    // The line end on both sides pins the whole row, so a count of 20 would not pass for 2. Rows
    // that have more columns after the count are matched up to the space that follows it.
    EXPECT_THAT(table.out, HasSubstr("\nclients                                 2\n"));
    EXPECT_THAT(table.out, HasSubstr("\nqueued events                           1\n"));
    EXPECT_THAT(table.out, HasSubstr("\nputEvents                               1 "));
    // Four registrations from five commands would be wrong to expect by counting `register` alone:
    // that gives 2, and the other 2 come from the `put` and the `unregister`, which register their
    // client as well.
    EXPECT_THAT(table.out, HasSubstr("\nregisterClient                          4 "));
    EXPECT_THAT(table.out, HasSubstr("\n-3017                                   0\n"));
    EXPECT_THAT(table.out, Not(HasSubstr("billing")));

    const Outcome json = vmqrv({"service-stats", "--json", "--metrics-url", server.metricsUrl()});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_THAT(json.out, StartsWith("{\"clients\":2,"));
    // The only event text put is "one", which is 3 bytes long and waits in the queue of shipping.
    EXPECT_THAT(json.out, HasSubstr("\"queuedEventBytes\":3,\"queuedEvents\":1,"));
    EXPECT_THAT(json.out, HasSubstr("\"putEvents\":{\"count\":1,"));
    EXPECT_THAT(json.out, EndsWith("}\n"));

    const std::string origin = server.metricsUrl().substr(0, server.metricsUrl().rfind('/'));
    const Outcome notMetrics = vmqrv({"service-stats", "--metrics-url", origin + "/healthz"});
    // An HTTP server answered, but not with the figures. That counts as a failure of the service,
    // code 1, and not as wrong usage.
    EXPECT_EQ(notMetrics.exitCode, 1);
    EXPECT_THAT(notMetrics.err, HasSubstr("has no figures of a quorvane-service"));
    const Outcome defaultPath = vmqrv({"service-stats", "--metrics-url", origin});
    EXPECT_EQ(defaultPath.exitCode, 0) << "the path defaults to /metrics";
}

TEST(VmqrvServiceStats, ABadOrUnreachableUrlSaysSo) {
    const Outcome usage = vmqrv({"service-stats", "--metrics-url", "tcp:127.0.0.1:9"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err, "vmqrv: --metrics-url: \"tcp:127.0.0.1:9\": expected http://HOST:PORT "
                         "or http://HOST:PORT/PATH\n");
    const Outcome missing = vmqrv({"service-stats"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_THAT(missing.err, HasSubstr("--metrics-url is required"));
    // A port nobody listens on: that of a server that has just ended.
    std::string url;
    {
        // The inner block ends the server and frees its port, while `url` is declared outside and
        // keeps the address for the command below.
        const TempDir dir;
        ServiceProcess server{"unix:" + dir.path() + "/s.sock", {"--metrics", "tcp:127.0.0.1:0"}};
        url = server.metricsUrl();
    }
    const Outcome unreachable = vmqrv({"service-stats", "--metrics-url", url});
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_EQ(unreachable.err,
              "vmqrv: cannot read " + url + ": cannot connect: nothing listens there\n");
    // The service's own port, which speaks frames, not HTTP.
    ServiceProcess service{"tcp:127.0.0.1:0"};
    const std::string servicePort = "http://" + service.endpoint().substr(4);
    const Outcome notHttp = vmqrv({"service-stats", "--metrics-url", servicePort});
    EXPECT_EQ(notHttp.exitCode, 1);
    EXPECT_EQ(notHttp.err, "vmqrv: cannot read " + servicePort +
                               "/metrics: what answers there is no HTTP server (is it the "
                               "service's socket rather than its --metrics address?)\n");
}
#endif

TEST_F(VmqrvServer, LargeEventsTextArrivesByteForByte) {
    std::string events;
    // Adds whole lines until the text has reached 307200 bytes, so its final size is slightly
    // above that. The line number makes every line different, and a lost or swapped part would be
    // noticed.
    for (int line = 0; events.size() < 300 * 1024; ++line) {
        // Holds what escaping or text mode could alter on the way: a tab, markup characters, both
        // kinds of quotes, a two-byte UTF-8 letter and a CR LF line end.
        events += "event " + std::to_string(line) + " \t<&>\"' \xc3\xa9\r\n";
    }
    // The reader has to be registered before the first `put`; events are delivered to the clients
    // that exist at that moment.
    succeed(withIdentity({"register"}, "bulk", "reader"));
    const std::string file = writeFile("bulk.txt", events);
    EXPECT_EQ(succeed(withIdentity({"put", file}, "bulk", "writer")), "reader\n");
    EXPECT_EQ(succeed(withIdentity({"put", "-"}, "bulk", "writer"), events), "reader\n");
    const std::string received = succeed(withIdentity({"get"}, "bulk", "reader"));
    // The text went out twice, once from the file and once from standard input, so the reader gets
    // it doubled. The size is compared on its own because it gives a short message; the check
    // after it uses a plain comparison, which does not print hundreds of kilobytes on failure.
    EXPECT_EQ(received.size(), 2 * events.size());
    EXPECT_TRUE(received == events + events);
}

// Of a list, the tool names every endpoint: the channel picks the one it reaches.
TEST_F(VmqrvServer, AListOfEndpointsReachesTheLiveOneAndTheTextsNameThemAll) {
#if defined(_WIN32)
    GTEST_SKIP() << "the endpoint that cannot be reached is an absent Unix socket, and Unix "
                    "sockets are not offered on Windows";
#endif
    // Lies in the server's own folder, where no other process puts a socket, so it is certain to
    // be absent while the folder exists.
    const std::string absent = "unix:" + folder_ + "/absent.sock";
    const std::string list = absent + ", " + server_.endpoint();
    EXPECT_EQ(succeed({"status", "--endpoint", list}),
              "the service at one of " + absent + ", " + server_.endpoint() + " answers\n");
    // The JSON form joins the endpoints with a bare comma, although the list was given with a
    // comma and a space.
    EXPECT_EQ(succeed({"status", "--json", "--endpoint", list}),
              "{\"answers\":true,\"endpoint\":\"" + absent + "," + server_.endpoint() + "\"}\n");
    const EnvironmentChanges environment = {{"VMQRV_ENDPOINT", list}};
    // Each round is a new process that has to find its way to the live endpoint by itself, past
    // the absent one at the head of the list.
    for (int round = 0; round < 4; ++round) {
        EXPECT_EQ(vmqrv(withIdentity({"register"}, "orders", "shipping"), {}, environment).exitCode,
                  0);
    }
    EXPECT_EQ(vmqrv(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n", environment).out,
              "shipping\n");
    EXPECT_EQ(vmqrv(withIdentity({"get"}, "orders", "shipping"), {}, environment).out,
              "order 17 paid\n");

    // From here on neither endpoint can be reached, and the message must give a reason for each of
    // them.
    endServer();
    const Outcome status = vmqrv({"status", "--connect-timeout-ms", "500"}, {}, environment);
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_THAT(status.err,
                StartsWith("vmqrv: the service at one of " + absent + ", " + server_.endpoint() +
                           " does not answer: cannot connect to any of 2 endpoints: "));
    EXPECT_THAT(status.err, HasSubstr(absent + ": No such file or directory"));
    // Only the endpoint and the colon are checked, which leaves the wording of the second reason
    // open.
    EXPECT_THAT(status.err, HasSubstr(server_.endpoint() + ": "));
    const Outcome get = vmqrv(withIdentity({"get"}, "orders", "shipping"), {}, environment);
    EXPECT_EQ(get.exitCode, 1);
    EXPECT_THAT(get.err, StartsWith("vmqrv: cannot connect to any of 2 endpoints: "));
    EXPECT_THAT(get.err, HasSubstr(absent + ": No such file or directory"));
}

TEST_F(VmqrvServer, CorrelationIdReachesTheServiceWithPutAndGet) {
    succeed(withIdentity({"put", "--correlation-id", "cli-put-17"}, "orders", "billing"), "x\n");
    // This works without --register because the `put` before it already registered billing; `get`
    // refuses a client that the service does not know.
    succeed(withIdentity({"get", "--correlation-id", "cli-get-18"}, "orders", "billing"));
    // Comes last because it ends the server. The log exists because the fixture starts the service
    // with --log.
    const std::string log = stopServer();
    EXPECT_THAT(log, HasSubstr("correlation-id=\"cli-put-17\""));
    EXPECT_THAT(log, HasSubstr("correlation-id=\"cli-get-18\""));
}

TEST_F(VmqrvServer, DemoRunsOnTheServerItIsPointedAt) {
    const Outcome outcome = vmqrv({"demo", "--endpoint", server_.endpoint()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    expectInOrder(outcome.out, {"through the service at " + server_.endpoint(), "| order 17 paid",
                                "Done: 3 events"});
    // The printed endpoint alone would not prove where the requests went. The server's log does:
    // it holds the registration of the server ID that the demonstration uses.
    EXPECT_THAT(stopServer(), HasSubstr("registerClient server-id=\"demo\""));
}

TEST_F(VmqrvServer, ServerGoneMakesTheNextCommandFailWithTheConnectionException) {
    succeed(withIdentity({"register"}, "orders", "billing"));
    endServer();
    const Outcome outcome = run(withIdentity({"get"}, "orders", "billing"));
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    // `get` asks about the registration before anything else, so the failure has the tool's own
    // prefix. The reason after it is left open, since it depends on the kind of endpoint.
    EXPECT_THAT(outcome.err, StartsWith("vmqrv: cannot connect to "));
    EXPECT_THAT(outcome.err, EndsWith("\n"));
}

TEST_F(VmqrvServer, JsonCarriesEventsAsTextAndOtherBytesAsReplacementCharacters) {
    succeed(withIdentity({"register"}, "orders", "shipping"));
    // The byte 0xFF cannot occur in UTF-8, so in the JSON it turns into the replacement character,
    // the bytes EF BF BD. The valid two-byte letter before it and the text after it have to come
    // through unchanged.
    succeed(withIdentity({"put"}, "orders", "billing"), "caf\xc3\xa9 \"17\"\n\xff end");
    EXPECT_EQ(succeed(withIdentity({"get", "--json"}, "orders", "shipping")),
              "{\"events\":\"caf\xc3\xa9 \\\"17\\\"\\n\xef\xbf\xbd end\","
              "\"sharedClients\":[\"billing\"]}\n");
}

TEST_F(VmqrvServer, WaitFetchesUntilEventsArriveThenExitsWithThem) {
    succeed(withIdentity({"register"}, "orders", "shipping"));
    // Started before the event is put, yet the test does not depend on who is faster: shipping is
    // registered already, so an event that arrives before the first fetch waits in its queue.
    ChildProcess waiter(
        VMQRV_PROGRAM,
        withIdentity({"get", "--wait-ms", "20000", "--interval-ms", "20"}, "orders", "shipping"),
        {{"VMQRV_ENDPOINT", server_.endpoint()}});
    succeed(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    // The exit code tells success from running out: a waiter that missed the events would end with
    // 3, or be stopped at `runLimit`.
    const Outcome outcome = waiter.finish({}, runLimit);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "order 17 paid\n");
}

TEST_F(VmqrvServer, WaitWithNothingQueuedEndsAfterItsBoundWithNoOutputAndExitThree) {
    succeed(withIdentity({"register"}, "orders", "shipping"));
    const auto start = std::chrono::steady_clock::now();
    const Outcome text =
        run(withIdentity({"get", "--wait-ms", "200", "--interval-ms", "50"}, "orders", "shipping"));
    // Only the lower bound is checked. An upper one would fail on a busy machine, where starting
    // the process alone may take long.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(text.exitCode, 3) << text.err;
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "");
    const Outcome json =
        run(withIdentity({"get", "--json", "--wait-ms", "30"}, "orders", "shipping"));
    EXPECT_EQ(json.exitCode, 3) << json.err;
    // With --json the empty result is still printed as an object, while the exit code stays 3, so
    // a script can rely on either.
    EXPECT_EQ(json.out, "{\"events\":\"\",\"sharedClients\":[]}\n");
}

// get and clients ask before registering: a mistyped client ID is refused and creates nothing,
// unless --register allows it.
TEST_F(VmqrvServer, GetAndClientsOfAClientTheServiceDoesNotHaveFailUnlessAllowedToRegister) {
    succeed(withIdentity({"register"}, "orders", "shipping"));
    for (const char* command : {"get", "clients"}) {
        const Outcome typo = run(withIdentity({command}, "orders", "shiping"));
        EXPECT_EQ(typo.exitCode, 1) << command;
        EXPECT_EQ(typo.out, "") << command;
        EXPECT_EQ(typo.err, "vmqrv: client \"shiping\" of server ID \"orders\" is not registered; "
                            "vmqrv register registers it, or --register lets this command do so\n")
            << command;
    }
    // An empty list shows that the refused commands have not created a client with the mistyped
    // ID; it would be printed here otherwise.
    EXPECT_EQ(succeed(withIdentity({"clients"}, "orders", "shipping")), "");
    // The same ID with --register is accepted and then appears in the list of shipping. The last
    // command shows that the option does nothing more for a client that is registered already.
    EXPECT_EQ(succeed(withIdentity({"get", "--register"}, "orders", "shiping")), "");
    EXPECT_EQ(succeed(withIdentity({"clients"}, "orders", "shipping")), "shiping\n");
    EXPECT_EQ(succeed(withIdentity({"clients", "--register"}, "orders", "shipping")), "shiping\n");
}

TEST_F(VmqrvServer, FollowWithJsonWritesOneLinePerFetchThatBroughtEvents) {
#if defined(_WIN32)
    GTEST_SKIP() << "stops the follower with SIGTERM, which Windows does not have";
#else
    succeed(withIdentity({"register"}, "orders", "shipping"));
    ChildProcess follower(
        VMQRV_PROGRAM,
        withIdentity({"get", "--follow", "--json", "--interval-ms", "20"}, "orders", "shipping"),
        {{"VMQRV_ENDPOINT", server_.endpoint()}});
    succeed(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    // Waits for the whole first object before the second `put`. If both events were queued at
    // once, one fetch could bring them together and there would be one line instead of two.
    ASSERT_TRUE(follower.waitForOutput("}\n", runLimit)) << follower.output();
    succeed(withIdentity({"put"}, "orders", "billing"), "order 18 paid\n");
    // Seeing the number is enough to know that the second fetch took place; the exact comparison
    // after the end requires that its line was completed before the follower stopped.
    ASSERT_TRUE(follower.waitForOutput("18", runLimit)) << follower.output();
    follower.sendSignal(SIGTERM);
    const Outcome outcome = follower.finish({}, runLimit);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "{\"events\":\"order 17 paid\\n\",\"sharedClients\":[\"billing\"]}\n"
                           "{\"events\":\"order 18 paid\\n\",\"sharedClients\":[\"billing\"]}\n");
#endif
}

TEST_F(VmqrvServer, FollowStopsFetchingOnceItsReaderHasGoneAndLeavesTheRestQueued) {
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows vmqrv cannot poll its standard output, so it learns that the "
                    "reader has gone only from a write that fails";
#endif
    succeed(withIdentity({"register"}, "orders", "shipping"));
    ChildProcess follower(
        VMQRV_PROGRAM,
        withIdentity({"get", "--follow", "--interval-ms", "100"}, "orders", "shipping"),
        {{"VMQRV_ENDPOINT", server_.endpoint()}});
    succeed(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    // Makes sure that the first event has been fetched and written while the reader is still
    // there, so that only the two later ones are in question.
    ASSERT_TRUE(follower.waitForOutput("order 17 paid\n", runLimit)) << follower.output();
    // The reader goes, as `| head -1` does, before the next event is put.
    follower.closeOutput();
    succeed(withIdentity({"put"}, "orders", "billing"), "order 18 paid\n");
    succeed(withIdentity({"put"}, "orders", "billing"), "order 17 shipped\n");
    // No signal is sent: the follower has to notice by itself that its reader is gone and end with
    // 0, rather than be killed by a write to a closed pipe.
    const Outcome outcome = follower.finish({}, runLimit);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Both later events are still in the queue, so the follower did not fetch what it could no
    // longer write.
    EXPECT_EQ(succeed(withIdentity({"get"}, "orders", "shipping")),
              "order 18 paid\norder 17 shipped\n");
}

// --- Against a scripted peer -----------------------------------------------------------------

const std::string noSharedClients =
    "\n<ns0:SharedClientIDs "
    "xmlns:ns0=\"http://velmora.example/Schemas/VmQuorvane/_2009_06/base\"></ns0:SharedClientIDs>";

class VmqrvScriptedPeer : public ::testing::Test {
protected:
    // The peer is passed in because each test scripts its own answers; the fixture supplies only
    // the place where it listens.
    Outcome run(FakeService& peer, const std::vector<std::string>& arguments) {
        return vmqrv(arguments, {}, {{"VMQRV_ENDPOINT", peer.endpoint()}});
    }

    TempDir dir_;
    std::string socketPath_ = listenEndpoint(dir_, "peer.sock");
};

TEST_F(VmqrvScriptedPeer, StatusAnsweredWithAnotherTextIsAFailureNotOk) {
    // One text lacks the last word and the other has a line end too many, so the answer must match
    // exactly, neither as a prefix nor after trimming.
    for (const std::string& answer : {std::string("VmQRV Status"), std::string("VmQRV Status "
                                                                               "check\n")}) {
        FakeService peer(socketPath_, {answerFrame(answer)});
        const Outcome outcome = run(peer, {"status"});
        EXPECT_EQ(outcome.exitCode, 1) << answer;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "vmqrv: the service at " + peer.endpoint() +
                                   " answered the status check with a different text\n");
        // ASSERT and not EXPECT, since the next line reads the first element. A count of 1 also
        // shows that the wrong answer did not make the tool ask again.
        ASSERT_EQ(peer.headerBlocks().size(), 1u);
        EXPECT_THAT(peer.headerBlocks()[0], HasSubstr("Operation-Name=getStatus\r\n"));
    }
    // The counterpart: the same script with the exact text succeeds, so the failures above are due
    // to the text and not to the peer.
    FakeService echo(socketPath_, {answerFrame("VmQRV Status check")});
    EXPECT_EQ(run(echo, {"status"}).exitCode, 0);
}

TEST_F(VmqrvScriptedPeer, GetWritesTheEventsBeforeTheFailureOfTheExchangeAfterThem) {
    // register, getEvents (acknowledged), then the shared clients' exchange fails.
    for (const bool json : {false, true}) {
        FakeService peer(socketPath_,
                         {answerFrame(noSharedClients), answerFrame("order 17 paid\n", 7),
                          failureFrame(-3009, "the service failed to serve the request: "
                                              "scripted")});
        // With --register the first request is the registration itself, which fits the order of
        // the scripted answers; without it the tool would begin with its question about the
        // client.
        std::vector<std::string> arguments =
            withIdentity({"get", "--register"}, "orders", "shipping");
        if (json) {
            arguments.push_back("--json");
        }
        const Outcome outcome = run(peer, arguments);
        EXPECT_EQ(outcome.exitCode, 1);
        // The JSON output has two lines: the events, without "sharedClients" because that exchange
        // failed, and then the error object. Once fetched, the events have to be written in spite
        // of the exit code, as the service will not deliver them again.
        EXPECT_EQ(outcome.out, json ? "{\"events\":\"order 17 paid\\n\"}\n{\"error\":{\"class\":"
                                      "\"VmQRVRuntimeException\",\"code\":0,\"message\":\"the "
                                      "service failed to serve the request: scripted\"}}\n"
                                    : "order 17 paid\n");
        EXPECT_EQ(outcome.err, "VmQRVRuntimeException: the service failed to serve the "
                               "request: scripted\n");
        // The events are acknowledged once although the command as a whole fails, and the three
        // requests are the registration, the fetch and the exchange that fails.
        EXPECT_EQ(peer.acknowledgements(), 1);
        EXPECT_EQ(peer.headerBlocks().size(), 3u);
    }
}

// A follower outlives a restart of its service: it says so and tries again, waiting longer each
// time. A durable store kept its client; a memory store lost it, which ends the follower unless
// --register lets it register the client again.
struct RestartCase {
    std::string name;
    // Arguments for the server. An entry that starts with "sqlite:" is completed in the test,
    // because its temporary folder is known only then.
    std::vector<std::string> store;
    // Passes --register to the follower, which decides what it does when the service no longer
    // knows its client.
    bool registering;
    // Decides the rest of the test: a follower that goes on gets a second event and a signal and
    // ends with 0; one that does not has to end by itself with 1.
    bool goesOn;
    std::string errorText;
};

void PrintTo(const RestartCase& restart, std::ostream* stream) {
    *stream << restart.name;
}

class VmqrvFollowRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(VmqrvFollowRestart, ReconnectsAndGoesOnWhereTheClientIsStillRegistered) {
#if defined(_WIN32)
    GTEST_SKIP() << "restarts the service on the same Unix socket, which Windows does not offer";
#else
    const RestartCase& restart = GetParam();
    const TempDir dir;
    const std::string listen = "unix:" + dir.path() + "/service.sock";
    std::vector<std::string> store = restart.store;
    for (std::string& argument : store) {
        // Matches the beginning only, so "--store" is left alone and "sqlite:" becomes "sqlite:"
        // followed by the folder and /store.db. Both servers are started with the completed list
        // and so open the same database.
        if (argument.rfind("sqlite:", 0) == 0) {
            argument += dir.path() + "/store.db";
        }
    }
    // Optional so that the second process can take the place of the first in the same variable,
    // with the same endpoint and store.
    std::optional<ServiceProcess> server;
    server.emplace(listen, store);
    const EnvironmentChanges environment = {{"VMQRV_ENDPOINT", listen}};
    const auto ok = [&](const std::vector<std::string>& arguments, const std::string& input) {
        const Outcome outcome = vmqrv(arguments, input, environment);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    };
    ok(withIdentity({"register"}, "orders", "shipping"), {});
    std::vector<std::string> arguments = {"get", "--follow", "--interval-ms", "20"};
    if (restart.registering) {
        arguments.push_back("--register");
    }
    ChildProcess follower(VMQRV_PROGRAM, withIdentity(arguments, "orders", "shipping"),
                          environment);
    ok(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    // The follower must have fetched once before the server goes. A service that is away at the
    // follower's very first request ends it at once instead of making it try again.
    ASSERT_TRUE(follower.waitForOutput("order 17 paid\n", runLimit)) << follower.output();

    server->stop(SIGTERM);
    // Away for many of the follower's fetches.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.emplace(listen, store);
    if (restart.goesOn) {
        // The follower's client is there again (kept, or registered anew) before the next put.
        const auto until = std::chrono::steady_clock::now() + runLimit;
        // `clients` without --register fails until the service knows the client, and unlike
        // --register it does not create the client itself. Without this wait the event could be
        // put while shipping is unknown and be delivered to nobody. The loop is bounded by
        // `runLimit`, so a follower that does not come back fails the test.
        while (vmqrv(withIdentity({"clients"}, "orders", "shipping"), {}, environment).exitCode !=
                   0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok(withIdentity({"put"}, "orders", "billing"), "order 18 paid\n");
        ASSERT_TRUE(follower.waitForOutput("order 18 paid\n", runLimit)) << follower.output();
        // Sent only where the follower goes on; in the other case it has to end without being told
        // to.
        follower.sendSignal(SIGTERM);
    }
    const Outcome outcome = follower.finish({}, runLimit);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, restart.goesOn ? 0 : 1) << outcome.err;
    // The second event may appear only where the follower went on, and neither event twice, which
    // also rules out that the durable store delivers the first one again.
    EXPECT_EQ(outcome.out, restart.goesOn ? "order 17 paid\norder 18 paid\n" : "order 17 paid\n");
    EXPECT_THAT(outcome.err, HasSubstr(restart.errorText));
#endif
}

// The first text spans a line end, so it demands that a further message of the tool follows the
// announcement of the 200 ms pause. The two cases with a memory store differ only in --register,
// and with it in whether the lost client ends the follower.
const RestartCase restartCases[] = {
    {"DurableStoreKeptTheClient",
     {"--store", "sqlite:"},
     false,
     true,
     "; trying again in 200 ms\nvmqrv: "},
    {"MemoryStoreLostTheClient",
     {},
     false,
     false,
     "vmqrv: client \"shipping\" of server ID \"orders\" is no longer registered; vmqrv register "
     "registers it, or --register lets this command do so\n"},
    {"MemoryStoreLostTheClientRegisteredAgain",
     {},
     true,
     true,
     "vmqrv: client \"shipping\" of server ID \"orders\" was no longer registered: registered "
     "again\n"},
};

INSTANTIATE_TEST_SUITE_P(Restarts, VmqrvFollowRestart, ::testing::ValuesIn(restartCases),
                         [](const auto& info) { return info.param.name; });

// Takes the server from VmqrvServer and adds the parameter, a signal number, through
// WithParamInterface. TestWithParam would not do here, as it brings in ::testing::Test a second
// time.
class VmqrvFollow : public VmqrvServer, public ::testing::WithParamInterface<int> {};

TEST_P(VmqrvFollow, KeepsWritingEventsUntilTheSignalThenExitsZero) {
#if defined(_WIN32)
    GTEST_SKIP() << "stops the follower with a POSIX signal, which Windows does not have";
#else
    // The follower's client is registered first, so no event is put before it exists.
    succeed(withIdentity({"register"}, "orders", "shipping"));
    ChildProcess follower(
        VMQRV_PROGRAM,
        withIdentity({"get", "--follow", "--interval-ms", "20"}, "orders", "shipping"),
        {{"VMQRV_ENDPOINT", server_.endpoint()}});
    succeed(withIdentity({"put"}, "orders", "billing"), "order 17 paid\n");
    ASSERT_TRUE(follower.waitForOutput("order 17 paid\n", runLimit)) << follower.output();
    succeed(withIdentity({"put"}, "orders", "billing"), "order 18 paid\norder 17 shipped\n");
    // The signal must not be sent before the last event is written, or the full output expected
    // below would depend on timing.
    ASSERT_TRUE(follower.waitForOutput("order 17 shipped\n", runLimit)) << follower.output();

    follower.sendSignal(GetParam());
    const Outcome outcome = follower.finish({}, runLimit);
    EXPECT_FALSE(outcome.timedOut);
    // Ending by its own exit and not by the signal's default action shows that the follower
    // handles the signal.
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "order 17 paid\norder 18 paid\norder 17 shipped\n");
    EXPECT_EQ(outcome.err, "");
    // The events were acknowledged as they were written: none comes again.
    EXPECT_EQ(succeed(withIdentity({"get"}, "orders", "shipping")), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(StopSignals, VmqrvFollow, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names the two instances after their signals; the numbers would say
                             // little in a test report.
                             return info.param == SIGINT ? std::string("SIGINT")
                                                         : std::string("SIGTERM");
                         });

} // namespace
