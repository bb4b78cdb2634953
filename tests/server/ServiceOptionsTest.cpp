// The options of quorvane-service read in the test's process: what they refuse and why, where
// each value comes from, and the settings they make.
#include "server/ServiceOptions.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/version.h>

#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Server::OptionsOutcome;
using Server::readServiceOptions;

// Puts the program's name first, as main() would get it, so the tests list the options alone. The
// name has to go in before the pointers are collected: inserting moves the strings, and pointers
// taken earlier would no longer hold.
OptionsOutcome readOptions(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-service");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return readServiceOptions(static_cast<int>(argv.size()), argv.data());
}

// The options of a reading that must succeed.
Server::ServiceOptions accepted(const std::vector<std::string>& args) {
    // Uses expectations and not assertions, since GoogleTest's ASSERT macros work only in
    // functions that return void. A reading that fails is therefore marked as a failure, and the
    // test goes on with default options instead of reading an empty optional.
    OptionsOutcome outcome = readOptions(args);
    EXPECT_TRUE(outcome.options) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.output, "");
    return outcome.options ? *outcome.options : Server::ServiceOptions{};
}

TEST(ServiceOptionsTest, HelpListsTheOptionsAndVersionNamesTheRelease) {
    const OptionsOutcome help = readOptions({"--help"});
    // Help and version give no options although nothing went wrong, so a caller has to go by the
    // exit code: 0 here, 2 for a usage error.
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.errors, "");
    for (const char* option :
         {"--listen", "--allow-remote", "--max-header-bytes", "--max-body-bytes",
          "--max-queued-bytes", "--max-clients", "--max-connections", "--log", "--log-file",
          "--shutdown-timeout", "--metrics", "--client-expiry", "--config", "--auth-timeout",
          "--max-unauthenticated", "--max-connections-per-address"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    // The value each option takes, in plain words.
    for (const char* shown : {"--threads N ", "--frame-timeout SECONDS=30 ",
                              "--max-header-bytes BYTES=65536", "--store-sync full|normal=full"}) {
        // The spaces at the end of the first two texts count: nothing may follow the N of
        // --threads, and a default of 300 would not pass for 30.
        EXPECT_NE(help.output.find(shown), std::string::npos) << shown << " in\n" << help.output;
    }
    // Neither the mark of an enumerated type nor that of a range may show up in the help, where
    // the plain words checked above stand instead.
    EXPECT_EQ(help.output.find("ENUM:"), std::string::npos) << help.output;
    EXPECT_EQ(help.output.find(" in ["), std::string::npos) << help.output;
    // One option stands for the rule: QUORVANE_, then the option's name in capitals with
    // underscores for its dashes.
    EXPECT_NE(help.output.find("(Env:QUORVANE_CLIENT_EXPIRY)"), std::string::npos)
        << "each option names its variable";

    const OptionsOutcome version = readOptions({"--version"});
    EXPECT_FALSE(version.options);
    EXPECT_EQ(version.exitCode, 0);
    // Compared whole, so the output is one line with the name and the release from the public
    // header and nothing more.
    EXPECT_EQ(version.output, std::string("quorvane-service ") + VMQRV_VERSION_STRING + "\n");
}

TEST(ServiceOptionsTest, UsageErrorsExitTwoAndSayWhy) {
    const struct {
        // Without the program's name, which readOptions() adds.
        std::vector<std::string> args;
        // Looked for inside the errors, so a case may give just the part that matters. Where it
        // ends in a line break, the end of the message is fixed as well.
        const char* message;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--listen", "embedded"},
         "quorvane-service: --listen: \"embedded\": expected unix:PATH, tcp:HOST:PORT or "
         "tls:HOST:PORT\n"},
        {{"--listen", "ftp:x"},
         "quorvane-service: --listen: \"ftp:x\": expected unix:PATH, tcp:HOST:PORT or "
         "tls:HOST:PORT\n"},
        {{"--listen", "tcp:x"},
         "quorvane-service: --listen: endpoint \"tcp:x\" needs a host and a port: tcp:HOST:PORT"},
        {{"--listen", "tcp:0.0.0.0:0"},
         "quorvane-service: 0.0.0.0 is not a loopback address; add --allow-remote to listen on "
         "it"},
        {{"--listen", "tcp:0.0.0.0:0", "--allow-remote"},
         "quorvane-service: --allow-remote needs a tls: listener and --access"},
#ifdef VMQRV_WITH_TLS
        {{"--listen", "tls:127.0.0.1:0"}, "quorvane-service: --listen tls: needs --tls-cert"},
        {{"--tls-cert", "c.pem", "--tls-key", "k.pem"},
         "quorvane-service: --tls-cert, --tls-key and --tls-client-ca need a tls: listener"},
#else
        {{"--listen", "tls:127.0.0.1:0"},
         "quorvane-service: --listen tls:, --tls-cert, --tls-key, --tls-client-ca: TLS is not "
         "available in this build"},
#endif
#ifdef VMQRV_SERVICE_METRICS
        {{"--metrics", "tcp:0.0.0.0:0"},
         "quorvane-service: --metrics: 0.0.0.0 is not a loopback address, and plain HTTP is "
         "served on loopback only; serve metrics on it with tls:HOST:PORT (client certificates "
         "whose access-file entry names metrics, see docs/security.md)\n"},
        {{"--metrics", "tcp:192.0.2.1:9464"}, "192.0.2.1 is not a loopback address"},
        {{"--metrics", "unix:/tmp/m.sock"},
         "quorvane-service: --metrics: \"unix:/tmp/m.sock\": expected tcp:HOST:PORT or "
         "tls:HOST:PORT\n"},
        {{"--metrics", "tcp:localhost"}, "expected tcp:HOST:PORT"},
#else
        {{"--metrics", "tcp:127.0.0.1:0"}, "this build has no metrics endpoint"},
#endif
        {{"--shutdown-timeout", "-1"},
         "--shutdown-timeout: must be a number of seconds, 0 or more, not \"-1\"\n"},
        {{"--frame-timeout", "soon"},
         "--frame-timeout: must be a number of seconds above 0, not \"soon\"\n"},
        {{"--auth-timeout", "0"},
         "--auth-timeout: must be a number of seconds above 0, not \"0\"\n"},
        {{"--max-clients", "0"},
         "--max-clients: must be a whole number from 1 to 4294967295, not \"0\"\n"},
        {{"--max-connections", "4", "--max-unauthenticated", "5"},
         "quorvane-service: --max-unauthenticated 5 exceeds --max-connections 4\n"},
        {{"--threads", "abc"}, "--threads: must be a whole number from 1 to 1024, not \"abc\"\n"},
        {{"--max-queued-bytes", "2000000000"},
         "--max-queued-bytes: must be a whole number from 0 "},
        {{"--store-sync", "abc"}, "--store-sync: must be full or normal, not \"abc\"\n"},
        {{"--client-expiry", "30"}, "--client-expiry: Missing mandatory unit"},
        {{"--client-expiry", "0s"}, "--client-expiry: must be from 1ms to 36500d"},
        {{"--client-expiry", "2w"}, "--client-expiry: w unit not recognized"},
    };
    // Some cases are wrong only in combination: 5 unauthenticated connections are too many because
    // 4 connections are allowed in all, and --allow-remote lifts the loopback rule but then asks
    // for a tls: listener and --access. Others sit at a limit: --auth-timeout 0 is refused because
    // the value must be above 0, and --client-expiry 0s lies below the smallest value of 1ms.
    for (const auto& c : cases) {
        // Names the first argument only. Several cases share --listen, and it is the errors
        // printed on failure that tell them apart.
        SCOPED_TRACE(c.args[0]);
        const OptionsOutcome result = readOptions(c.args);
        EXPECT_FALSE(result.options);
        // The same exit code for a bad value, an unknown option and options that do not go
        // together.
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
        // The comma matters: the case that passes embedded has it quoted back with a quotation
        // mark behind it, which this search does not match. A list of accepted forms that offered
        // it would be found.
        EXPECT_EQ(result.errors.find("embedded,"), std::string::npos) << "a server cannot embed";
        EXPECT_EQ(result.output, "");
    }
}

TEST(ServiceOptionsTest, ValuesBecomeTheSettingsTheServerGets) {
    using std::chrono::milliseconds;
    // Gives nothing but a listener, so what is checked next are the defaults.
    const Server::ServiceOptions defaults = accepted({"--listen", "tcp:127.0.0.1:0"});
    // Derived from another setting and not a fixed number: it follows --max-connections as long as
    // --max-unauthenticated is not given.
    EXPECT_EQ(defaults.settings.maxUnauthenticated, defaults.settings.maxConnections / 4);
    // No expiry is an empty optional, not a duration of zero; zero is refused as a value of the
    // option.
    EXPECT_FALSE(defaults.settings.clientExpiry);
    EXPECT_EQ(defaults.settings.timeouts.frame, std::chrono::seconds(30));
    EXPECT_EQ(defaults.store, "memory");
    EXPECT_EQ(defaults.storeOptions.sync, Stores::StoreOptions::Sync::full);
    EXPECT_FALSE(defaults.metrics);

    // Several values are chosen for their form: fractions of a second, zeros, a unit of days and a
    // word in capitals.
    const Server::ServiceOptions set = accepted({"--listen",
                                                 "tcp:127.0.0.1:7000",
                                                 "--client-expiry",
                                                 "30d",
                                                 "--frame-timeout",
                                                 "0.25",
                                                 "--idle-timeout",
                                                 "2",
                                                 "--auth-timeout",
                                                 "1.5",
                                                 "--delivery-lease",
                                                 "0",
                                                 "--shutdown-timeout",
                                                 "0",
                                                 "--max-connections",
                                                 "2",
                                                 "--store-sync",
                                                 "NORMAL",
                                                 "--max-clients",
                                                 "7",
                                                 "--threads",
                                                 "3",
                                                 "--log"});
    EXPECT_EQ(set.listen.kind, Wire::Endpoint::Kind::tcp);
    EXPECT_EQ(set.listen.port, 7000);
    // 30 days are 2592000000 milliseconds, more than a signed 32-bit number holds, so the product
    // is computed as long long.
    EXPECT_EQ(set.settings.clientExpiry, milliseconds(30LL * 86400 * 1000));
    // Seconds may have a fraction: 0.25 becomes 250 milliseconds, and 1.5 for --auth-timeout
    // becomes 1500.
    EXPECT_EQ(set.settings.timeouts.frame, milliseconds(250));
    EXPECT_EQ(set.settings.timeouts.idle, std::chrono::seconds(2));
    EXPECT_EQ(set.settings.timeouts.auth, milliseconds(1500));
    // Zero is a valid value here and for --shutdown-timeout and arrives as a zero duration, while
    // --frame-timeout and --auth-timeout take only values above 0.
    EXPECT_EQ(set.settings.limits.deliveryLease, milliseconds(0));
    EXPECT_EQ(set.settings.shutdownTimeout, std::chrono::steady_clock::duration::zero());
    // In whole numbers 2 / 4 is 0, and the lower bound of one turns it into 1.
    EXPECT_EQ(set.settings.maxUnauthenticated, 1U) << "a quarter of 2, at least one";
    // Given as NORMAL above: the case of the letters does not matter.
    EXPECT_EQ(set.storeOptions.sync, Stores::StoreOptions::Sync::normal);
    EXPECT_EQ(set.settings.limits.maxClients, 7U);
    EXPECT_EQ(set.settings.threads, 3U);
    EXPECT_TRUE(set.log);
    // Reading the options only records what was asked for. The store, for instance, is known by
    // its text and its options at this point, and the settings hold no store object yet.
    EXPECT_FALSE(set.settings.security) << "made when the service runs";
    EXPECT_FALSE(set.settings.store) << "made when the service runs";
#ifdef VMQRV_SERVICE_METRICS
    const Server::ServiceOptions metrics =
        accepted({"--listen", "tcp:127.0.0.1:0", "--metrics", "tcp:[::1]:0"});
    // Stops the test if there is no endpoint, since the next lines read through the optional.
    ASSERT_TRUE(metrics.metrics);
    // The brackets keep the colons of an IPv6 address apart from the port's; they are not part of
    // the host.
    EXPECT_EQ(metrics.metrics->host, "::1");
    EXPECT_FALSE(metrics.metrics->tls);
#endif
}

TEST(ServiceOptionsTest, WithoutListenTheUsersOwnSocket) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no Unix sockets: its default is a free TCP port of the loopback";
#else
    const TempDir dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the variable is changed, because the text getenv() points to may not survive
    // setenv(). Afterwards the pointer is used only to tell whether the variable was set.
    const std::string saved = runtime != nullptr ? runtime : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // Has to be read while the variable points to the temporary directory. accepted() does not
    // leave the test on failure, so the lines that put the variable back are reached even then.
    const Server::ServiceOptions options = accepted({});
    // A variable that was not set is removed again and not left behind as an empty one, which
    // would be a different state for the tests that follow in this process.
    if (runtime != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(options.listen.kind, Wire::Endpoint::Kind::unixSocket);
    // The socket lies directly in the runtime directory, under a fixed name.
    EXPECT_EQ(options.listen.path, dir.path() + "/quorvane-service.sock");
#endif
}

// A postgresql password may come from the environment or the file, never from the command line,
// which every user of the machine can read.
TEST(ServiceOptionsTest, APasswordIsAllowedOnlyWhereTheStoreIsNotOnTheCommandLine) {
    const std::string store = "postgresql:host=db password=secret";
    // The options are still accepted: reading them does not refuse the password but records that
    // this store text may not carry one.
    EXPECT_FALSE(
        accepted({"--listen", "tcp:127.0.0.1:0", "--store", store}).storeOptions.passwordAllowed);
    // The very same text as before, so the different outcome can come only from where it was
    // given.
    setenv("QUORVANE_STORE", store.c_str(), 1);
    const Server::ServiceOptions fromEnvironment = accepted({"--listen", "tcp:127.0.0.1:0"});
    // Removed before anything is checked, so that later tests in this process do not pick up the
    // store.
    unsetenv("QUORVANE_STORE");
    EXPECT_EQ(fromEnvironment.store, store);
    // --listen still comes from the command line here: what counts is the source of the store's
    // own value, not whether there were arguments.
    EXPECT_TRUE(fromEnvironment.storeOptions.passwordAllowed);
}

// Every option comes from the command line, else from QUORVANE_NAME, else from the --config file
// (or the file QUORVANE_CONFIG names): which one won shows in the refusal of its --listen.
TEST(ServiceOptionsTest, OptionsComeFromTheCommandLineThenTheEnvironmentThenTheFile) {
    const TempDir dir;
    // The listen value is one the service refuses, as are those of the other sources. The refusal
    // quotes the value it was given, and each source has its own.
    const std::string file = dir.write("service.toml", "listen = \"ftp:file\"\nlog = true\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* environment;    // QUORVANE_LISTEN
        // Only compared with nullptr. The text "set" is a mark, and the variable gets the path of
        // the file.
        const char* configVariable; // QUORVANE_CONFIG: the file
        const char* winner;
    } cases[] = {
        {"file", {"--config", file}, nullptr, nullptr, "ftp:file"},
        {"file named by QUORVANE_CONFIG", {}, nullptr, "set", "ftp:file"},
        {"environment over file", {"--config", file}, "ftp:env", nullptr, "ftp:env"},
        {"command line over both",
         {"--config", file, "--listen", "ftp:cli"},
         "ftp:env",
         nullptr,
         "ftp:cli"},
    };
    // The environment case also names the file, and the last case gives all three values, so each
    // step up is shown against the sources below it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environment != nullptr) {
            setenv("QUORVANE_LISTEN", c.environment, 1);
        }
        if (c.configVariable != nullptr) {
            setenv("QUORVANE_CONFIG", file.c_str(), 1);
        }
        const OptionsOutcome result = readOptions(c.args);
        // Both are removed after each case, whether it set them or not, so no case sees the
        // variables of the one before. Removing a variable that is not set does no harm.
        unsetenv("QUORVANE_LISTEN");
        unsetenv("QUORVANE_CONFIG");
        EXPECT_EQ(result.exitCode, 2);
        // The whole text is compared, not a part: the values that lost are just as wrong, and none
        // of them may be reported.
        EXPECT_EQ(result.errors, "quorvane-service: --listen: \"" + std::string(c.winner) +
                                     "\": expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT\n");
    }
    // The file's other keys are read too.
    const std::string good = dir.write("good.toml", "listen = \"tcp:127.0.0.1:0\"\nlog = true\n");
    // The log flag is given nowhere but in the file, as a boolean, while an option on the command
    // line needs no value for it. accepted() also makes sure that the file's listen value was
    // taken.
    EXPECT_TRUE(accepted({"--config", good}).log);
}

TEST(ServiceOptionsTest, AConfigurationFileThatCannotBeUsedIsAUsageError) {
    const TempDir dir;
    const struct {
        const char* content; // nullptr: the file is missing
        // A key that is not known is named as it was written, and a bad value is reported under
        // the option's name with its dashes, as it would be from the command line.
        const char* message;
    } cases[] = {
        {nullptr, "was not readable"},
        {"lisen = \"tcp:127.0.0.1:0\"\n", "lisen"},
        {"max-clients = 0\n", "--max-clients"},
    };
    for (const auto& c : cases) {
        // Each case with content writes the same file anew. The missing one has a name that is not
        // written at all, so the temporary directory is sure not to hold it.
        const std::string file = c.content != nullptr ? dir.write("service.toml", c.content)
                                                      : dir.path() + "/missing.toml";
        SCOPED_TRACE(file + ": " + (c.content != nullptr ? c.content : "missing"));
        // Naming the file by option or by variable has to lead to the same refusal; a file named
        // by the variable is not passed over quietly when it is missing.
        for (const bool fromVariable : {false, true}) {
            if (fromVariable) {
                setenv("QUORVANE_CONFIG", file.c_str(), 1);
            }
            // Both branches spell out the vector's type because a conditional expression cannot
            // choose between bare brace lists. With the variable in use there are no arguments at
            // all.
            const OptionsOutcome result =
                readOptions(fromVariable ? std::vector<std::string>{}
                                         : std::vector<std::string>{"--config", file});
            // Removed before the checks and in both turns, so the reading by option does not run
            // with a variable left from the case before.
            unsetenv("QUORVANE_CONFIG");
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
            // As with a wrong command line, the complaint goes to the errors and the output stays
            // empty.
            EXPECT_EQ(result.output, "");
        }
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
