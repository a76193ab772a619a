/*
 * Runs the two spool options from a shell or a timer. RunSpoolOption reads the settings beside the
 * program and stops on a read error. It treats a spool directory that does not exist yet as
 * nothing spooled, although a flush still runs the results store's upkeep. It refuses a spool
 * owned by another user, then logs the settings' problems and hands over to Flush or List. Any
 * std::exception becomes one line on standard error and exit code 1.
 */
#include "app/SpoolCommand.h"

#include "app/CommandLine.h"
#include "app/Paths.h"
#include "app/QuizSettings.h"
#include "app/ResultsUpkeep.h"
#include "app/Spool.h"
#include "engine/HttpEng.h" // WriteLogLine
#include "platform/Files.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"
#include "platform/Users.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zd {

namespace {

constexpr int ExitOk = 0;
constexpr int ExitError = 1;
constexpr int ExitTempFail = 75; // sysexits.h EX_TEMPFAIL: try again later

void PrintLine(std::FILE* stream, const std::string& line) {
    // Flushed after every line, so that output and errors written in turn reach a pipe or log in
    // that order.
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

int Flush(const TQuizSettings& settings, const std::string& programDir) {
    const TSpoolFlushCounts counts =
        FlushSpool(settings, programDir, [](std::string_view line) { WriteLogLine(line); });
    PrintLine(stdout, "zdmail --flush-spool: " + std::to_string(counts.Delivered) + " delivered, " +
                          std::to_string(counts.Waiting) + " waiting, " +
                          std::to_string(counts.GivenUp) + " given up");
    // Waiting counts every mail still in new/ afterwards: not due yet, failed again, or held by
    // another claim. Any one of them makes the run report 75 instead of 0.
    return counts.Waiting > 0 ? ExitTempFail : ExitOk;
}

int List(const TQuizSettings& settings, const std::string& programDir) {
    for (const std::string& line : ListSpool(settings, programDir)) {
        PrintLine(stdout, line);
    }
    return ExitOk;
}

} // namespace

bool IsSpoolOption(std::string_view option) noexcept {
    return option == "--flush-spool" || option == "--list-spool";
}

int RunSpoolOption(std::string_view option) {
    const std::string name(option);
    try {
        const TQuizSettings settings = ReadQuizSettings(SettingsFilePath());
        if (!settings.ReadError.empty()) {
            PrintLine(stderr, "zdmail " + name + ": " + settings.ReadError);
            return ExitError;
        }
        const std::string programDir = SettingsDirectory();
        // The commands never make the spool: run by root they would make one that the web
        // server's requests cannot write to.
        const std::string spoolDir = SpoolDirectory(settings, programDir);
        // An empty spoolDir (SpoolDir=none) skips this branch and reaches Flush or List, where
        // FlushSpool or ListSpool throws ESpoolError, caught below as exit 1.
        if (!spoolDir.empty() && !PathEntryExists(spoolDir)) {
            if (option == "--flush-spool") {
                // Import and retention still happen where no mail was ever spooled.
                RunResultsUpkeep(
                    settings, programDir, [](std::string_view line) { WriteLogLine(line); },
                    UnixNow());
            }
            PrintLine(stdout, "zdmail " + name + ": nothing is spooled yet (" + spoolDir +
                                  " does not exist)");
            return ExitOk;
        }
        // Nor do they touch another user's spool, nor write the log as that user's stranger.
        const TPathOwner owner = spoolDir.empty() ? TPathOwner{} : PathOwner(spoolDir);
        // The refusal ends with the command line that reruns this same invocation as the spool's
        // owner.
        if (owner.Exists && owner.Owner != EffectiveUserName()) {
            PrintLine(stderr, "zdmail " + name + ": the spool " + spoolDir + " belongs to " +
                                  owner.Owner + ", and this runs as " + EffectiveUserName() +
                                  ": run it as " + owner.Owner + ": " +
                                  RunAsUserLine(owner.Owner, ModuleFileName(), ProgramArguments()));
            return ExitError;
        }
        // Logged only after the spool checks pass, so a refused run writes no log line as the
        // wrong user.
        for (const std::string& problem : settings.Problems) {
            WriteLogLine(problem);
        }
        return option == "--flush-spool" ? Flush(settings, programDir) : List(settings, programDir);
    } catch (const std::exception& error) {
        PrintLine(stderr, "zdmail " + name + ": " + error.what());
        return ExitError;
    }
}

} // namespace zd
