// Process-wide routines: engine log placement, environment rules, file names, process end.

#include "TestSupport.h"
#include "engine/HttpEng.h"
#include "engine/LogLine.h"
#include "platform/Classes.h"
#include "platform/Files.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace zd::test {
namespace {

// The pattern matches one whole log line written outside a request: a date and time, a comma, two
// spaces, request number 0, " : ", the message and CRLF. regex_match needs the full string to
// match, so any extra text fails it.
const std::regex LogLine("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,  0 : hello\r\n");

// The request number after the time, as it is: 0 outside a request, up to 999.
TEST(WriteLogLine, RequestNumberAfterTheTime) {
    // One fixed moment lets each expected text be written out in full, so the request number is
    // the only thing that varies between rows.
    const TDateTime at = EncodeDateTime(2026, 12, 17, 14, 4, 51);
    struct Row {
        std::int32_t requestNo;
        const char* want;
    };
    // The rows cover 0, a two-digit number and the top of the range. The two spaces before the
    // number stay the same whatever its width; for example, 10 gives ",  10 : m".
    for (const Row row :
         {Row{0, "2026-12-17 14:04:51,  0 : m\r\n"}, Row{10, "2026-12-17 14:04:51,  10 : m\r\n"},
          Row{999, "2026-12-17 14:04:51,  999 : m\r\n"}}) {
        // Labels a failure with the row's expected text, so a mismatch names its row.
        SCOPED_TRACE(row.want);
        EXPECT_EQ(LogLineText(at, row.requestNo, "m"), row.want);
    }
}

// Two writes must append to one file rather than replace it. LogSandbox gives the program
// directory, and the other tests expect the file at Dir()/Log/prog.Log.
TEST(WriteLogLine, CreatesLogBelowTheProgramAndAppends) {
    LogSandbox log;
    WriteLogLine("hello");
    WriteLogLine("hello");
    const std::string text = log.ReadLog();
    // The message is fixed and the timestamp has a fixed width, so two appended lines make an even
    // length. Splitting at the half then gives each line to its own match.
    ASSERT_EQ(text.size() % 2, 0u);
    const std::string first = text.substr(0, text.size() / 2);
    EXPECT_TRUE(std::regex_match(first, LogLine)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(text.size() / 2), LogLine)) << text;
}

// When CGI_LOG_DIR is set, the file is prog.Log inside that directory, and the default Log folder
// beside the program must not even be created.
TEST(WriteLogLine, CgiLogDirWins) {
    LogSandbox log;
    TempDirectory logDir;
    ScopedEnv env("CGI_LOG_DIR", logDir.Path());
    WriteLogLine("hello");
    EXPECT_TRUE(std::regex_match(ReadFileText(logDir.Path() + "/prog.Log"), LogLine));
    EXPECT_FALSE(DirectoryExists(log.Dir() + "/Log"));
}

// A plain file named Log blocks the default folder, so the line must land in prog.Log directly in
// the program directory.
TEST(WriteLogLine, FallsBackToTheProgramDirectory) {
    LogSandbox log;
    // A plain file named Log: the directory can be neither found nor created.
    FileHandle::Create(log.Dir() + "/Log");
    WriteLogLine("hello");
    EXPECT_TRUE(std::regex_match(ReadFileText(log.Dir() + "/prog.Log"), LogLine));
}

// Standard error (descriptor 2) sent to a file for the scope; Text() is what was written.
class StderrCapture {
public:
    // A duplicate of descriptor 2 is kept so that Restore can put the real standard error back.
    // FDir is declared first, so it already exists when the body creates the capture file in it.
    StderrCapture()
        : FSaved(::dup(2)) {
        // dup2 makes descriptor 2 refer to this file, so everything written to standard error from
        // here on lands in it.
        FileHandle file = FileHandle::Create(FDir.Path() + "/stderr");
        ::dup2(file.Fd(), 2);
    }
    // Restoring in the destructor gives the real standard error back even when an assertion leaves
    // the scope before Text() is called.
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Restores first, so nothing written after this call reaches the file and the read sees the
    // whole capture.
    std::string Text() {
        Restore();
        return ReadFileText(FDir.Path() + "/stderr");
    }

private:
    // The FSaved check makes a second call (Text, then the destructor) do nothing. It also skips
    // the restore when dup failed in the constructor and FSaved is already -1.
    void Restore() {
        if (FSaved >= 0) {
            ::dup2(FSaved, 2);
            ::close(FSaved);
            // Marks the saved descriptor as closed, so later calls neither dup2 from it nor close
            // it again.
            FSaved = -1;
        }
    }
    // Members are destroyed after the destructor body, so Restore always runs while the directory
    // still exists.
    TempDirectory FDir;
    int FSaved;
};

// Same shape as LogLine with the message "lost", used where the line is expected in the log file
// itself.
const std::regex LostLine("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,  0 : lost\r\n");
// On standard error each line is marked with the program's name; the first of the process comes
// after one line that says why the log could not be written.
const std::string WhyLine =
    "prog: the log cannot be written \\(Cannot (open|create) file .*\\), so its "
    "lines go to standard error: the log's folder must be writable by "
    "\\S+\n";
// The reason line is optional because only the first line of the process carries it, and an
// earlier test in the same process may already have used it up.
const std::regex LostOnStandardError("(" + WhyLine + ")?prog: lost\n");

// Log is blocked by a plain file and the fallback prog.Log is a directory, so neither place can
// take the line and both writes must go to standard error.
TEST(WriteLogLine, UnwritableLogGoesToStandardError) {
    LogSandbox log;
    FileHandle::Create(log.Dir() + "/Log");
    ::mkdir((log.Dir() + "/prog.Log").c_str(), 0755); // nothing can be appended there
    StderrCapture stderrText;
    WriteLogLine("lost");
    WriteLogLine("lost");
    // The reason is given once, not with every line.
    const std::regex twice("(" + WhyLine + ")?prog: lost\nprog: lost\n");
    // Text() restores descriptor 2 before reading, so the captured text is complete.
    const std::string shown = stderrText.Text();
    EXPECT_TRUE(std::regex_match(shown, twice)) << shown;
}

// Each case plants a symbolic link or a non-regular file where the log would go. The line must
// then never be written through it: only the plain-directory case may reach the log file, and
// every other case falls back to standard error.
TEST(WriteLogLine, NeverThroughALink) {
    struct Case {
        const char* name;
        // Prepares the sandbox `dir`, whose program is dir/prog; `elsewhere` is another directory
        // that must stay untouched.
        void (*prepare)(const std::string& dir, const std::string& elsewhere);
        bool wantInLog; // the line lands in dir/Log/prog.Log rather than on standard error
    };
    // The first case is the control: with nothing prepared, the line lands in the log and standard
    // error stays empty.
    const Case cases[] = {
        {"real directory", [](const std::string&, const std::string&) {}, true},
        {"log file a link to another file",
         [](const std::string& dir, const std::string& elsewhere) {
             ::mkdir((dir + "/Log").c_str(), 0755);
             // The victim exists and is empty, so the size check below shows whether anything was
             // appended to it through the link.
             FileHandle::Create(elsewhere + "/victim");
             ::symlink((elsewhere + "/victim").c_str(), (dir + "/Log/prog.Log").c_str());
         },
         false},
        {"log file a dangling link",
         [](const std::string& dir, const std::string& elsewhere) {
             ::mkdir((dir + "/Log").c_str(), 0755);
             ::symlink((elsewhere + "/new").c_str(), (dir + "/Log/prog.Log").c_str());
         },
         false},
        {"Log a link to another directory",
         [](const std::string& dir, const std::string& elsewhere) {
             ::symlink(elsewhere.c_str(), (dir + "/Log").c_str());
         },
         false},
        {"CGI_LOG_DIR a link to a directory",
         [](const std::string& dir, const std::string& elsewhere) {
             ::symlink(elsewhere.c_str(), (dir + "/linked").c_str());
             ::setenv("CGI_LOG_DIR", (dir + "/linked").c_str(), 1);
         },
         false},
        {"log file a FIFO",
         [](const std::string& dir, const std::string&) {
             ::mkdir((dir + "/Log").c_str(), 0755);
             ::mkfifo((dir + "/Log/prog.Log").c_str(), 0644);
         },
         false},
        {"fallback file in the program directory a link",
         [](const std::string& dir, const std::string& elsewhere) {
             // Log is blocked so that the fallback is tried, and that fallback file is itself a
             // link to the victim.
             FileHandle::Create(dir + "/Log");
             FileHandle::Create(elsewhere + "/victim");
             ::symlink((elsewhere + "/victim").c_str(), (dir + "/prog.Log").c_str());
         },
         false},
    };
    // Each case gets a fresh sandbox and a fresh `elsewhere`, so one case's links cannot affect
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSandbox log;
        TempDirectory elsewhere;
        c.prepare(log.Dir(), elsewhere.Path());
        // Capture starts after prepare, so only what WriteLogLine writes is judged.
        StderrCapture stderrText;
        WriteLogLine("lost");
        ::unsetenv("CGI_LOG_DIR");
        const std::string shown = stderrText.Text();
        if (c.wantInLog) {
            EXPECT_TRUE(std::regex_match(log.ReadLog(), LostLine)) << log.ReadLog();
            EXPECT_EQ(shown, "");
        } else {
            EXPECT_TRUE(std::regex_match(shown, LostOnStandardError)) << shown;
        }
        // In every case `elsewhere` must stay untouched: every entry keeps size zero and no
        // prog.Log appears there. That last check is what catches the CGI_LOG_DIR link case.
        for (const auto& entry : std::filesystem::directory_iterator(elsewhere.Path())) {
            EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << entry.path();
            EXPECT_NE(entry.path().filename(), "prog.Log");
        }
    }
}

// Names are looked up without regard to case. A SERVER_SOFTWARE value of exactly "ZBServer/1.0"
// reads as empty, but only when the name asked is spelled exactly SERVER_SOFTWARE. The value check
// is case-sensitive, so "zbserver" comes back unchanged.
TEST(GetEnvVar, Rules) {
    struct Case {
        const char* name;
        const char* setName;
        std::string value;
        const char* query;
        std::string want;
    };
    const Case cases[] = {
        {"plain value", "ZD_TEST_VAR", "abc", "ZD_TEST_VAR", "abc"},
        {"case-blind name", "ZD_TEST_VAR", "abc", "zd_test_var", "abc"},
        {"unset", "ZD_TEST_OTHER", "x", "ZD_TEST_VAR", ""},
        {"ZB server software is hidden", "SERVER_SOFTWARE", "ZBServer/1.0", "SERVER_SOFTWARE", ""},
        {"ZB rule is case-sensitive on the value", "SERVER_SOFTWARE", "zbserver", "SERVER_SOFTWARE",
         "zbserver"},
        {"ZB rule applies to the exact name only", "SERVER_SOFTWARE", "ZBServer/1.0",
         "server_software", "ZBServer/1.0"},
        {"long value comes back whole", "ZD_TEST_VAR", std::string(70000, 'v'), "ZD_TEST_VAR",
         std::string(70000, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets only its own variable, so the "unset" case queries a name that this loop
        // has not left set.
        ScopedEnv env(c.setName, c.value);
        EXPECT_EQ(GetEnvVar(c.query), c.want);
    }
    // An unset name of 260 characters gives the empty string rather than failing.
    EXPECT_EQ(GetEnvVar(std::string(260, 'N')), "");
}

TEST(BuildFileName, Table) {
    struct Case {
        const char* name;
        const char* basePath;
        const char* dir;
        bool keepBaseStem;
        const char* fileName;
        bool keepBaseExt;
        const char* newExt;
        const char* want;
    };
    // Worked example for "upload temp name": base /opt/zd/zdmail gives the directory /opt/zd,
    // relative dir tmp is joined to it, and stem 123report takes the new extension tmp, giving
    // /opt/zd/tmp/123report.tmp. For "base stem and extension kept", prog.cgi puts its stem before
    // f and its extension after, giving progf.cgi.
    const Case cases[] = {
        {"absolute file name unchanged", "/opt/zd/zdmail", "tmp", false, "/var/x.pdf", false, "tmp",
         "/var/x.pdf"},
        {"upload temp name", "/opt/zd/zdmail", "tmp", false, "123report.pdf", false, "tmp",
         "/opt/zd/tmp/123report.tmp"},
        {"log file", "/opt/zd/zdmail", "/opt/zd/Log", false, "zdmail", false, "Log",
         "/opt/zd/Log/zdmail.Log"},
        {"absolute dir with trailing slash", "/opt/zd/zdmail", "/var/log/", false, "zdmail", false,
         "Log", "/var/log/zdmail.Log"},
        {"empty and dot dirs fold", "/opt/zd/zdmail", "./", false, "a", false, "b", "/opt/zd/a.b"},
        {"runs of separators and dots fold", "/opt/zd/zdmail", "x/.//./y/.", false, "./a", false,
         "b", "/opt/zd/x/y/a.b"},
        {"dot-dot and dot names stay", "/opt/zd/zdmail", "x/../.y", false, "a", false, "b",
         "/opt/zd/x/../.y/a.b"},
        {"first dot splits", "/opt/zd/zdmail", "d", false, "a.b.c", false, "", "/opt/zd/d/a.b.c"},
        {"new extension replaces", "/opt/zd/zdmail", "d", false, "a.b.c", false, "x",
         "/opt/zd/d/a.x"},
        {"base stem and extension kept", "/opt/zd/prog.cgi", "d", true, "f", true, "",
         "/opt/zd/d/progf.cgi"},
        {"base without dot keeps nothing", "/opt/zd/prog", "d", true, "f.txt", true, "",
         "/opt/zd/d/f.txt"},
        {"dot in a directory is no extension", "/opt/zd/prog", "d", false, "sub.d/f", false, "Log",
         "/opt/zd/d/sub.d/f.Log"},
    };
    // Each row is labelled by name, and the whole path produced must equal the expected text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            BuildFileName(c.basePath, c.dir, c.keepBaseStem, c.fileName, c.keepBaseExt, c.newExt),
            c.want);
    }
}

// Writes its tag to standard error when destroyed, so the order of the tags shows the order in
// which forms were freed.
class TNoisyForm : public TForm {
public:
    TNoisyForm(TComponent* owner, char tag)
        : TForm(owner)
        , FTag(tag) {}
    ~TNoisyForm() override { std::fputc(FTag, stderr); }

private:
    char FTag;
};

// The expected error output ends in "[321": '[' comes just before EndProcess, then the forms are
// freed newest first. No '!' appears, and the exit status is 0, not 7, so the lambda never
// returned normally.
TEST(EndProcessDeathTest, FreesFormsNewestFirstThenExitsWithZero) {
    // The threadsafe style runs the child as a fresh run of the test program instead of a bare
    // fork, which is needed because other tests in the process start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::exit(RunToProcessEnd([] {
                for (const char tag : {'1', '2', '3'}) {
                    // The forms are added in the order 1, 2, 3, so freeing newest first prints 3,
                    // 2, 1.
                    Application().AddForm(new TNoisyForm(&Application(), tag));
                }
                std::fputc('[', stderr);
                EndProcess();
                std::fputc('!', stderr); // not reached: EndProcess unwinds
                return 7;
            }));
        },
        ::testing::ExitedWithCode(0), "\\[321$");
}

// Inside a library, EndProcess must return and leave the form alive. The output then holds only
// the marker, with no 'x' from the destructor, and _exit(7) skips normal process teardown, so the
// form is never destroyed afterwards.
TEST(EndProcessDeathTest, DoesNothingInALibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child, so that an exit inside EndProcess (with status 0 too) fails the test: only a
    // return with the form still alive reaches the marker and the status 7.
    EXPECT_EXIT(
        {
            ScopedLibrary library(true);
            Application().AddForm(new TNoisyForm(&Application(), 'x'));
            EndProcess();
            std::fputs("[returned]", stderr);
            std::fflush(stderr);
            ::_exit(7);
        },
        ::testing::ExitedWithCode(7), "^\\[returned\\]$");
}

} // namespace
} // namespace zd::test
