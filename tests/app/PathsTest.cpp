/*
 * Checks how GatewayPathsFor turns the LogDir, SpoolDir and StateDir settings into the gateway's
 * folders, given the folder of the settings file. Each row sets only those three keys and compares
 * six resulting folders and the log file against a table.
 */
#include "app/Paths.h"

#include "app/QuizSettings.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

// The folders follow the settings: a relative name from the settings file's folder, an absolute
// one as it stands, and the layout's default for a key left empty.
TEST(PathsTest, FoldersFollowTheSettings) {
    // The expected defaults are those of the Beside layout, so the test stops at once if the build
    // uses another layout.
    ASSERT_EQ(BuildPathLayout(), TPathLayout::Beside); // the tests' build
    struct Row {
        const char* name;
        const char* logDir;
        const char* spoolDir;
        const char* stateDir;
        TGatewayPaths want;
    };
    // Blanks around a value are trimmed (' out/spool ' gives /q/out/spool), and SpoolDir=None
    // leaves SpoolDir empty, turning the spool off; the entries left empty in want belong to
    // fields that are not compared.
    const Row rows[] = {
        {"defaults: beside the settings",
         "",
         "",
         "",
         {"", "/q/Log", "", "/q/Spool", "/q/Temp", "/q", "/q/Results", "/q/Temp"}},
        {"relative names from the settings' folder",
         "logs",
         " out/spool ",
         "var",
         {"", "/q/logs", "", "/q/out/spool", "/q/var", "/q/var", "/q/Results", "/q/Temp"}},
        {"absolute names stand",
         "/l",
         "/s",
         "/t",
         {"", "/l", "", "/s", "/t", "/t", "/q/Results", "/q/Temp"}},
        {"spool off",
         "",
         "None",
         "",
         {"", "/q/Log", "", "", "/q/Temp", "/q", "/q/Results", "/q/Temp"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TQuizSettings settings;
        settings.LogDir = row.logDir;
        settings.SpoolDir = row.spoolDir;
        settings.StateDir = row.stateDir;
        const TGatewayPaths got = GatewayPathsFor(settings, "/q");
        EXPECT_EQ(got.LogDir, row.want.LogDir);
        EXPECT_EQ(got.SpoolDir, row.want.SpoolDir);
        EXPECT_EQ(got.StateDir, row.want.StateDir);
        EXPECT_EQ(got.UploadDir, row.want.UploadDir);
        EXPECT_EQ(got.ResultsDir, row.want.ResultsDir);
        EXPECT_EQ(got.RunDir, row.want.RunDir);
        // The log file is named inside whatever log folder was chosen, so it follows LogDir too.
        EXPECT_EQ(got.LogFile, got.LogDir + "/tests_app.Log");
    }
}

} // namespace
} // namespace zd
