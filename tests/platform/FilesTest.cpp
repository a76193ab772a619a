/*
 * Checks two file helpers against a fresh temporary folder that TearDown removes. Append-mode
 * handles must always write at the file's current end, and FindFileEntry must return an
 * errno-style code and the matched name, choosing entries by name, wildcard and attribute mask.
 */
#include "platform/Files.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace zd {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer;
        // std::string::data() gives one.
        std::string pattern = (std::filesystem::temp_directory_path() / "zdfiles-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string Dir;
};

// Each write lands at the current end even when another handle wrote last, so writes through "one"
// and "two" interleave to "abcd" and never overwrite each other.
TEST_F(FilesTest, AppendWritesAtTheEndOfEveryHandle) {
    const std::string path = Dir + "/log";
    FileHandle::Create(path).WriteAll("a");
    FileHandle one = FileHandle::Open(path, FileAccess::Append);
    FileHandle two = FileHandle::Open(path, FileAccess::Append);
    one.WriteAll("b");
    two.WriteAll("c");
    one.WriteAll("d");
    EXPECT_EQ(ReadFileText(path), "abcd");
    // Append mode opens only an existing file and does not create one.
    EXPECT_THROW(FileHandle::Open(Dir + "/missing", FileAccess::Append), EFOpenError);
}

TEST_F(FilesTest, FindFileEntry) {
    FileHandle::Create(Dir + "/report.pdf");
    std::filesystem::create_directory(Dir + "/Log");
    struct Case {
        std::string path;
        int attributes;
        int want;
        std::string entry;
    };
    // A directory matches only when faDirectory is in the mask, so "Log" with mask 0 gives ENOENT.
    // A missing parent folder also gives ENOENT, and a failed lookup leaves the entry empty.
    const Case cases[] = {
        {Dir + "/report.pdf", 0, 0, "report.pdf"},   {Dir + "/*.pdf", 0, 0, "report.pdf"},
        {Dir + "/Log", faDirectory, 0, "Log"},       {Dir + "/Log", 0, ENOENT, ""},
        {Dir + "/nothing", faDirectory, ENOENT, ""}, {Dir + "/nodir/x", faDirectory, ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string entry;
        EXPECT_EQ(FindFileEntry(c.path, c.attributes, entry), c.want);
        EXPECT_EQ(entry, c.entry);
    }
}

} // namespace
} // namespace zd
