// The claim primitives of a file queue: a lock taken without waiting, and the test that the name
// still stands for the file that was opened.

#include "platform/Directories.h"

#include "platform/SysUtils.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdlib.h>

namespace zd {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder from mkdtemp, and TearDown removes it with everything in it.
class DirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/zd-dirtest-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        Dir = path;
    }
    void TearDown() override { fs::remove_all(Dir); }
    std::string Dir;
};

TEST_F(DirectoriesTest, SameFileUntilRenamedOverOrDeleted) {
    const std::string path = Dir + "/a";
    FileHandle::Create(path).WriteAll("one");
    // OpenNoFollow refuses symlinks, so the handle is known to refer to the regular file at the
    // name.
    FileHandle open = OpenNoFollow(path);
    EXPECT_TRUE(IsSameFile(open, path));

    FileHandle::Create(Dir + "/b").WriteAll("two");
    // The rename puts a different file at the name, so IsSameFile must compare the file's identity
    // and not just that the name opens.
    RenamePath(Dir + "/b", path);
    EXPECT_FALSE(IsSameFile(open, path)) << "another file took the name";

    FileHandle second = OpenNoFollow(path);
    EXPECT_TRUE(IsSameFile(second, path));
    ASSERT_TRUE(DeleteFile(path));
    FileHandle::Create(path);
    // Deleting the file and creating a new one under the same name must also count as a different
    // file.
    EXPECT_FALSE(IsSameFile(second, path)) << "deleted, and the name made anew";
}

TEST_F(DirectoriesTest, LockIsExclusiveAcrossOpensAndEndsWithTheHolder) {
    const std::string path = Dir + "/q";
    FileHandle::Create(path);
    // The holder is optional so that reset() can close it in the middle of the test.
    std::optional<FileHandle> holder = OpenNoFollow(path);
    ASSERT_TRUE(TryLockFile(*holder));
    FileHandle other = OpenNoFollow(path);
    // The lock is tied to the open file, so a second open of the same file in this process still
    // cannot take it.
    EXPECT_FALSE(TryLockFile(other));
    // Closing the holder releases its lock, and the other handle's next try then succeeds.
    holder.reset();
    EXPECT_TRUE(TryLockFile(other));
}

TEST_F(DirectoriesTest, OpenNoFollowRefusesLinksAndDirectories) {
    FileHandle::Create(Dir + "/f");
    fs::create_symlink(Dir + "/f", Dir + "/link");
    EXPECT_THROW(OpenNoFollow(Dir + "/link"), EFOpenError);
    EXPECT_THROW(OpenNoFollow(Dir), EFOpenError);
    EXPECT_THROW(OpenNoFollow(Dir + "/missing"), EFOpenError);
}

TEST_F(DirectoriesTest, ListingSkipsDotNames) {
    for (const char* name : {"x", ".hidden", "y"}) {
        FileHandle::Create(Dir + "/" + name);
    }
    const std::vector<std::string> names = ListDirectory(Dir);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"x", "y"}));
    // A missing folder throws instead of listing nothing.
    EXPECT_THROW(ListDirectory(Dir + "/missing"), EInOutError);
}

} // namespace
} // namespace zd
