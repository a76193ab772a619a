#pragma once
// The gateway's command line. A web server starts zdmail with no arguments of ours (standard
// CGI), with a Windows-CGI data file, or with the words of an ISINDEX query; a person starts it
// with an option. Anything that starts with "--" is an option, never a data file name.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zd {

// What a run of the program is asked to do.
enum class TProgramAction {
    Serve,          // serve the web server's request
    ResidentServer, // run by hand with no web server's environment
    Help,           // --help: what the program is, on standard output
    Version,        // --version: the version of the build, on standard output
    Usage,          // an option we do not know: the usage on standard error
    Spool,          // --flush-spool, --list-spool: the mail spool's commands
    FastCgi,        // --fastcgi ADDRESS: serve FastCGI on a socket of our own
    Check,          // --check [--send-test ADDRESS]: what would fail, before a teacher finds out
    SendTest,       // --send-test ADDRESS: a word to --check, never an action of its own
    Results,        // --results: the stored submissions, or who has not submitted (--roster)
    Resend,         // --resend ID --to ADDRESS: a stored submission mailed again
    Modifier,       // a word to --results or --resend (--quiz NAME, --all, ...), never an action
    Config,         // --config FILE: only ever in TCommandLine::ConfigFile, never an action
};

// One option of the command line, as --help lists it. Add a row to ProgramOptions() and a case
// to the caller's switch for a new option.
struct TProgramOption {
    std::string_view Name;
    std::string_view Description;
    TProgramAction Action;
    std::string_view ArgumentName = {}; // the value the option takes ("ADDRESS"), or none
};

// The options the program knows, in the order --help lists them.
const std::vector<TProgramOption>& ProgramOptions();

struct TCommandLine {
    TProgramAction Action = TProgramAction::Serve;
    std::string Option;     // the option that decided it, or the unknown one
    std::string Argument;   // the value of an option that takes one (--fastcgi ADDRESS,
                            // --send-test ADDRESS)
    std::string ConfigFile; // --config FILE, with whatever else was asked
    // Every option given, with its value ("" for one that takes none), in the order given: what
    // the modifiers say to the command.
    std::vector<std::pair<std::string, std::string>> Options = {};
};

// The request's part of the environment that decides how the arguments are read.
struct TCommandEnvironment {
    std::string ServerSoftware; // SERVER_SOFTWARE: set by every standard CGI server
    std::string QueryString;    // QUERY_STRING
};

// Decides what to do from the arguments after the program name. The first unknown option wins
// over any known one, so that a mistyped command never does something else; so does an option
// whose value is missing (the next argument is none, or another option), and a modifier without
// a command to modify. Under a web server an ISINDEX query (one without "=") reaches us as
// arguments: those are the client's words and always a request, whatever they look like. Never
// throws but for lack of memory.
TCommandLine ParseCommandLine(const std::vector<std::string>& args,
                              const TCommandEnvironment& environment);

// The texts the program prints. `program` is the name it was started as; `pathLines` the files and
// folders it uses, one line each (DescribePaths).
std::string HelpText(std::string_view program, const std::vector<std::string>& pathLines);
std::string UsageText(std::string_view program);
std::string VersionText(std::string_view program);
// The usage error for `option`: one we do not know, or a known one without its value.
std::string UnknownOptionText(std::string_view program, std::string_view option);

// "runuser -u USER -- PROGRAM ARG...", each word quoted for a shell where it needs it: the line an
// administrator pastes to run this command as the user whose files it works on.
std::string RunAsUserLine(std::string_view user, std::string_view program,
                          const std::vector<std::string>& args);

} // namespace zd
