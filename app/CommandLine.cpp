/*
 * Turns the program's arguments into a TCommandLine and builds the help, usage, version and error
 * texts, all from the one option table in ProgramOptions. ParseCommandLine first settles the cases
 * with no options of ours: no arguments, or the words of an ISINDEX query. It then scans the
 * options, and the first unknown option or missing value wins. Last it checks how the options
 * combine and turns a by-hand Serve into ResidentServer. The texts align each option's description
 * in one column. RunAsUserLine quotes each word only as far as a POSIX shell needs.
 */
#include "app/CommandLine.h"

#include <algorithm>

#ifndef ZD_VERSION
// Used only when the build does not define the version.
#define ZD_VERSION "unknown"
#endif

namespace zd {

namespace {

// Only a "--" prefix makes an option; any other word, such as a data file or a single-dash word,
// is skipped by the parser.
bool IsOption(std::string_view arg) {
    return arg.starts_with("--");
}

// Standard CGI hands a query without "=" to the program as arguments (RFC 3875, 4.4); a client
// must not be able to run an option by asking for "/cgi-bin/zdmail?--help".
bool ArgumentsAreQueryWords(const TCommandEnvironment& environment) {
    // This needs all three: a web server's SERVER_SOFTWARE, a non-empty QUERY_STRING and no "=".
    // For example, QUERY_STRING "--help" under a web server makes the run a Serve before any
    // option is looked at.
    return !environment.ServerSoftware.empty() && !environment.QueryString.empty() &&
           environment.QueryString.find('=') == std::string::npos;
}

// Exact, case-sensitive match on the name; nullptr for anything not in the table. The pointer is
// into a static vector and stays valid.
const TProgramOption* FindOption(std::string_view name) {
    const std::vector<TProgramOption>& options = ProgramOptions();
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const TProgramOption& o) { return o.Name == name; });
    return found == options.end() ? nullptr : &*found;
}

// For example, "--fastcgi ADDRESS", or "--all" alone for an option without a value.
std::string OptionWithArgument(const TProgramOption& option) {
    std::string text(option.Name);
    if (!option.ArgumentName.empty()) {
        text.append(" ").append(option.ArgumentName);
    }
    return text;
}

// The widths are measured in a first pass. With the widest entry at 19 characters ("--send-test
// ADDRESS"), "--help" gets 19-6+3=16 spaces, and every description starts at column 24.
std::string OptionList() {
    std::size_t width = 0;
    for (const TProgramOption& option : ProgramOptions()) {
        width = std::max(width, OptionWithArgument(option).size());
    }
    std::string list;
    for (const TProgramOption& option : ProgramOptions()) {
        const std::string name = OptionWithArgument(option);
        list.append("  ").append(name).append(width - name.size() + 3, ' ');
        list.append(option.Description).append("\n");
    }
    return list;
}

} // namespace

const std::vector<TProgramOption>& ProgramOptions() {
    // Built once, on the first call. The string_views point at literals, so they never dangle.
    // Modifier descriptions begin with two spaces, which indents them under --results in the help.
    static const std::vector<TProgramOption> options = {
        {"--help", "print this help and exit", TProgramAction::Help},
        {"--version", "print the version of this build and exit", TProgramAction::Version},
        {"--flush-spool", "try to deliver every mail that waits in the spool now",
         TProgramAction::Spool},
        {"--list-spool", "list the mails that wait in the spool or were given up",
         TProgramAction::Spool},
        {"--fastcgi", "serve FastCGI on ADDRESS (unix:/path/to/socket or 127.0.0.1:9000)",
         TProgramAction::FastCgi, "ADDRESS"},
        {"--check",
         "check zdmail.ini, the folders and the mail server (sends nothing); run it as the web "
         "server's user",
         TProgramAction::Check},
        {"--send-test", "with --check: also send one short test mail to ADDRESS (an allowed one)",
         TProgramAction::SendTest, "ADDRESS"},
        {"--config", "read the settings from FILE, with any other option (or none)",
         TProgramAction::Config, "FILE"},
        {"--results", "print the stored submissions (CSV; filtered by the options below)",
         TProgramAction::Results},
        {"--quiz", "  only those of this QuizName", TProgramAction::Modifier, "NAME"},
        {"--to", "  only those to ADDRESS (with --resend: where it goes)", TProgramAction::Modifier,
         "ADDRESS"},
        {"--since", "  only those received on or after that day (UTC)", TProgramAction::Modifier,
         "YYYY-MM-DD"},
        {"--until", "  only those received on or before that day (UTC)", TProgramAction::Modifier,
         "YYYY-MM-DD"},
        {"--outcome", "  delivered, waiting, failed, refused or trap", TProgramAction::Modifier,
         "OUTCOME"},
        {"--all", "  trap submissions too", TProgramAction::Modifier},
        {"--format", "  csv (the default) or json", TProgramAction::Modifier, "FORMAT"},
        {"--roster", "  with --quiz: the lines of FILE without a submission",
         TProgramAction::Modifier, "FILE"},
        {"--resend", "mail the stored submission ID again, to --to ADDRESS", TProgramAction::Resend,
         "ID"},
    };
    return options;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& args,
                              const TCommandEnvironment& environment) {
    if (args.empty()) {
        // Without a web server's environment nobody sent a request: someone started us by hand.
        return {environment.ServerSoftware.empty() ? TProgramAction::ResidentServer
                                                   : TProgramAction::Serve,
                {},
                {},
                {}};
    }
    // This is checked before any option is read, so a client's query words are never taken as
    // commands.
    if (ArgumentsAreQueryWords(environment)) {
        return {TProgramAction::Serve, {}, {}, {}};
    }
    // chosen stays Serve until the first command option replaces it. Words that are not options
    // (START_SERVER, a data file) pass through untouched.
    TCommandLine chosen;
    std::string sendTestTo;
    std::vector<std::pair<std::string, std::string>> given;
    std::string modifier;
    std::string configFile;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!IsOption(arg)) {
            continue;
        }
        // An unknown option returns at once, even after a known command, so "--help --hepl" is a
        // usage error and prints no help.
        const TProgramOption* option = FindOption(arg);
        if (option == nullptr) {
            return {TProgramAction::Usage, arg, {}, {}};
        }
        std::string value;
        if (!option->ArgumentName.empty()) {
            // The value is the next argument; without one the command means nothing.
            if (i + 1 >= args.size() || IsOption(args[i + 1])) {
                return {TProgramAction::Usage, arg, {}, {}};
            }
            // The value is consumed here, so the loop does not read it again as an argument.
            value = args[++i];
        }
        given.emplace_back(arg, value);
        if (option->Action == TProgramAction::Modifier) {
            // The first modifier is kept only to name it if no command turns out to go with it.
            modifier = modifier.empty() ? arg : modifier;
            continue;
        }
        if (option->Action == TProgramAction::SendTest) {
            sendTestTo = value;
            continue;
        }
        if (option->Action == TProgramAction::Config) {
            configFile = value;
            continue;
        }
        // Only the first command counts: "--help --version" gives Help. Later commands appear only
        // in Options.
        if (chosen.Action == TProgramAction::Serve) {
            chosen = {option->Action, arg, value, {}};
        }
    }
    // For example, "--quiz Q1" with no command, or "--list-spool --all", is a usage error that
    // names "--quiz" or "--all".
    if (!modifier.empty() && chosen.Action != TProgramAction::Results &&
        chosen.Action != TProgramAction::Resend) {
        return {TProgramAction::Usage, modifier, {}, {}};
    }
    chosen.Options = std::move(given);
    if (!sendTestTo.empty()) {
        // A test mail is sent only after the check has looked at everything it goes through.
        if (chosen.Action != TProgramAction::Check) {
            return {TProgramAction::Usage, "--send-test", {}, {}};
        }
        chosen.Argument = sendTestTo;
    }
    // --config alone is a start by hand, as no argument at all is.
    const bool startedByHand = args.front() == "START_SERVER" || !configFile.empty();
    // Only a run with no command becomes ResidentServer, and only outside a web server. "--config
    // /etc/zd.ini" typed in a shell gives ResidentServer with that file. Under a web server the
    // same arguments stay Serve.
    if (chosen.Action == TProgramAction::Serve && startedByHand &&
        environment.ServerSoftware.empty()) {
        chosen.Action = TProgramAction::ResidentServer;
    }
    // ConfigFile reaches the caller only on this path; the usage-error returns above drop it.
    chosen.ConfigFile = configFile;
    return chosen;
}

std::string UsageText(std::string_view program) {
    std::string text = "Usage: ";
    text.append(program).append(" [OPTION]\n").append(OptionList());
    text.append("A web server starts ")
        .append(program)
        .append(" with no options: as a standard CGI program, or with a\n"
                "Windows-CGI data file as its only argument.\n");
    return text;
}

std::string HelpText(std::string_view program, const std::vector<std::string>& pathLines) {
    std::string text;
    text.append(program).append(
        ": the quiz mail gateway. A web server runs it as a CGI program when a quiz\n"
        "form is posted; it mails every field of the form, one \"name: value\" line each, to the\n"
        "allowed addresses in the field MailMarksTo and answers with a thank-you page.\n\n");
    text.append(UsageText(program)).append("\n");
    text.append("Run by hand with no option and without a web server's environment (no\n"
                "SERVER_SOFTWARE), ")
        .append(program)
        .append(
            " is the resident server: it serves the requests that the CGI\n"
            "processes of the same program hand over, until kill or Ctrl-C (CGIMode=ServerMode\n"
            "or ServerThreadMode has the first request start it).\n\n");
    text.append(
        "Paths in use (the settings file is read afresh for every request; ZDMAIL_CONFIG\n"
        "or --config names another; CGI_LOG_DIR, when the web server sets it, the log's):\n");
    for (const std::string& line : pathLines) {
        text.append("  ").append(line).append("\n");
    }
    return text;
}

std::string VersionText(std::string_view program) {
    std::string text(program);
    return text.append(" ").append(ZD_VERSION).append("\n");
}

namespace {

// A word as a POSIX shell reads it back unchanged: as it is when it holds only characters no
// shell treats specially, else in single quotes (a quote inside as '\'').
std::string ShellWord(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:=@%+,").find(c) != std::string_view::npos;
    });
    if (plain) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (const char c : word) {
        // A single quote is written as '\'', which ends the quoting, adds an escaped quote and
        // reopens it. For example, it's becomes 'it'\''s'. An empty word is not plain and comes
        // out as '', so the shell still sees an argument.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

std::string RunAsUserLine(std::string_view user, std::string_view program,
                          const std::vector<std::string>& args) {
    // The user and the program are quoted like the arguments, so a path with spaces stays one
    // word.
    std::string line = "runuser -u " + ShellWord(user) + " -- " + ShellWord(program);
    for (const std::string& arg : args) {
        line += " " + ShellWord(arg);
    }
    return line;
}

std::string UnknownOptionText(std::string_view program, std::string_view option) {
    std::string text(program);
    const TProgramOption* known = FindOption(option);
    if (known == nullptr) {
        text.append(": unknown option '").append(option).append("'\n");
    } else if (known->Action == TProgramAction::SendTest) {
        text.append(": ").append(option).append(" ").append(known->ArgumentName);
        text.append(" goes with --check\n");
    } else {
        // A known option that lacks its value.
        text.append(": ").append(option).append(" needs its ").append(known->ArgumentName);
        text.append("\n");
    }
    return text.append(UsageText(program));
}

} // namespace zd
