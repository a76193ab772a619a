#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using A = TProgramAction;

TEST(CommandLineTest, ParseCommandLine) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        TCommandEnvironment env;
        A want;
        std::string option;
    };
    const TCommandEnvironment byHand{};
    const TCommandEnvironment cgi{"Apache/2.4", ""};
    const Row rows[] = {
        {"by hand, no arguments", {}, byHand, A::ResidentServer, ""},
        {"standard CGI", {}, cgi, A::Serve, ""},
        {"START_SERVER by hand", {"START_SERVER"}, byHand, A::ResidentServer, ""},
        {"Windows-CGI data file", {"/tmp/req.ini"}, byHand, A::Serve, ""},
        {"help", {"--help"}, byHand, A::Help, "--help"},
        {"version", {"--version"}, byHand, A::Version, "--version"},
        {"first known option wins", {"--version", "--help"}, byHand, A::Version, "--version"},
        {"unknown option", {"--halp"}, byHand, A::Usage, "--halp"},
        {"unknown after a known one", {"--help", "--x"}, byHand, A::Usage, "--x"},
        {"bare double dash", {"--"}, byHand, A::Usage, "--"},
        {"option is never a data file", {"--req.ini"}, byHand, A::Usage, "--req.ini"},
        {"option beside a data file", {"/tmp/req.ini", "--help"}, byHand, A::Help, "--help"},
        {"one dash is a file name", {"-h"}, byHand, A::Serve, ""},
        {"option under a web server", {"--help"}, cgi, A::Help, "--help"},
        {"ISINDEX query words", {"--help"}, {"Apache/2.4", "--help"}, A::Serve, ""},
        {"ISINDEX, unknown word", {"--x", "y"}, {"lighttpd", "--x+y"}, A::Serve, ""},
        {"a query with = gives no words",
         {"--help"},
         {"Apache/2.4", "a=--help"},
         A::Help,
         "--help"},
        {"no server: a query proves nothing", {"--help"}, {"", "--help"}, A::Help, "--help"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TCommandLine got = ParseCommandLine(row.args, row.env);
        EXPECT_EQ(got.Action, row.want);
        EXPECT_EQ(got.Option, row.option);
    }
}

// --fastcgi takes the next argument as its address; without one it is a usage error, and under a
// web server the ISINDEX rule keeps a client from starting a listener.
TEST(CommandLineTest, FastCgiAddress) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        TCommandEnvironment env;
        A want;
        std::string argument;
    };
    const Row rows[] = {
        {"unix socket",
         {"--fastcgi", "unix:/run/zdmail.sock"},
         {},
         A::FastCgi,
         "unix:/run/zdmail.sock"},
        {"tcp", {"--fastcgi", "127.0.0.1:9000"}, {}, A::FastCgi, "127.0.0.1:9000"},
        {"no address", {"--fastcgi"}, {}, A::Usage, ""},
        {"an option is no address", {"--fastcgi", "--help"}, {}, A::Usage, ""},
        {"ISINDEX words", {"--fastcgi", "x"}, {"nginx", "--fastcgi+x"}, A::Serve, ""},
        {"check", {"--check"}, {}, A::Check, ""},
        {"check with a test mail",
         {"--check", "--send-test", "a@b.example"},
         {},
         A::Check,
         "a@b.example"},
        {"test mail named first",
         {"--send-test", "a@b.example", "--check"},
         {},
         A::Check,
         "a@b.example"},
        {"a test mail alone", {"--send-test", "a@b.example"}, {}, A::Usage, ""},
        {"a test mail with another option",
         {"--list-spool", "--send-test", "a@b.example"},
         {},
         A::Usage,
         ""},
        {"a test mail to nobody", {"--check", "--send-test"}, {}, A::Usage, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TCommandLine got = ParseCommandLine(row.args, row.env);
        EXPECT_EQ(got.Action, row.want);
        EXPECT_EQ(got.Argument, row.argument);
    }
}

// The results commands: a modifier takes its value or means nothing, and alone it is no command.
TEST(CommandLineTest, ResultsOptions) {
    using TOptions = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::vector<std::string> args;
        A want;
        std::string option;
        TOptions options;
    };
    const Row rows[] = {
        {"results", {"--results"}, A::Results, "--results", {{"--results", ""}}},
        {"filters in order",
         {"--results", "--quiz", "Planets", "--all", "--format", "json"},
         A::Results,
         "--results",
         {{"--results", ""}, {"--quiz", "Planets"}, {"--all", ""}, {"--format", "json"}}},
        {"modifier first",
         {"--to", "a@b", "--resend", "ID"},
         A::Resend,
         "--resend",
         {{"--to", "a@b"}, {"--resend", "ID"}}},
        {"value missing at the end", {"--results", "--quiz"}, A::Usage, "--quiz", {}},
        {"an option is no value", {"--results", "--quiz", "--all"}, A::Usage, "--quiz", {}},
        {"modifier alone", {"--quiz", "x"}, A::Usage, "--quiz", {}},
        {"id missing", {"--resend"}, A::Usage, "--resend", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TCommandLine got = ParseCommandLine(row.args, {});
        EXPECT_EQ(got.Action, row.want);
        EXPECT_EQ(got.Option, row.option);
        EXPECT_EQ(got.Options, row.options);
    }
    EXPECT_EQ(ParseCommandLine({"--resend", "ID"}, {}).Argument, "ID");
}

// The line is pasted into a shell: every word must come back as it was, whatever it holds.
TEST(CommandLineTest, RunAsUserLine) {
    EXPECT_EQ(RunAsUserLine("www-data", "/srv/quiz/cgi-bin/zdmail", {"--flush-spool"}),
              "runuser -u www-data -- /srv/quiz/cgi-bin/zdmail --flush-spool");
    EXPECT_EQ(RunAsUserLine("www-data", "/srv/my quiz/zdmail",
                            {"--config", "/etc/it's.ini", "--check", ""}),
              "runuser -u www-data -- '/srv/my quiz/zdmail' --config '/etc/it'\\''s.ini' --check "
              "''");
    EXPECT_EQ(RunAsUserLine("www-data", "/x/zdmail", {"a;b", "$HOME", "*"}),
              "runuser -u www-data -- /x/zdmail 'a;b' '$HOME' '*'");
}

TEST(CommandLineTest, Texts) {
    const std::string help =
        HelpText("zdmail", {"Settings: /srv/q/zdmail.ini", "Log:      /srv/q/Log/zdmail.Log"});
    for (const char* part :
         {"Usage: zdmail [OPTION]", "--help", "--version", "/srv/q/zdmail.ini",
          "/srv/q/Log/zdmail.Log", "CGI_LOG_DIR", "MailMarksTo", "\n  --fastcgi ADDRESS  ",
          "\n  --check  ", "\n  --send-test ADDRESS  ",
          "without a web server's environment (no\nSERVER_SOFTWARE), zdmail is the resident "
          "server"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(VersionText("zdmail"), std::string("zdmail ") + ZD_TEST_VERSION + "\n");
    EXPECT_EQ(UnknownOptionText("zdmail", "--x"),
              "zdmail: unknown option '--x'\n" + UsageText("zdmail"));
    EXPECT_EQ(UnknownOptionText("zdmail", "--fastcgi"),
              "zdmail: --fastcgi needs its ADDRESS\n" + UsageText("zdmail"));
    EXPECT_EQ(UnknownOptionText("zdmail", "--send-test"),
              "zdmail: --send-test ADDRESS goes with --check\n" + UsageText("zdmail"));
}

} // namespace
} // namespace zd
