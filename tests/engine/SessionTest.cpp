/*
 * Checks the session helpers: a keyed scramble must undo exactly and keep the length, and session
 * files must hold one line per value. In each file line the value is scrambled with SessionKey and
 * then URL-encoded, and each line ends in CRLF. The fixture gives every file test a fresh
 * directory made with mkdtemp and removes it afterwards, so tests never share a session file. The
 * file tests also pin down owner-only permissions, bounded retries while another handle holds the
 * file exclusively, refusal to write through a symbolic link, and setting the file's time from a
 * local date.
 */
#include "engine/Session.h"

#include "engine/FormData.h"
#include "platform/Files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zd {
namespace {

// Every text is tried with every key: the empty string, a single character, odd and even lengths,
// and bytes such as NUL and 0xFF. The keys include both ends of the signed 32-bit range.
TEST(SessionTest, ScrambleTextRoundTripsAndDependsOnKey) {
    const std::string texts[] = {"", "a", "ab", "abc", "hello world", std::string("\0\xFF\r\n", 4)};
    const std::int32_t keys[] = {SessionKey, DefaultCodeKey, 0, -1, INT32_MIN, INT32_MAX};
    for (const std::string& text : texts) {
        for (const std::int32_t key : keys) {
            // Labels any failure with the quoted text and the key, since the loops alone would not
            // say which pair failed.
            SCOPED_TRACE(::testing::PrintToString(text) + " key " + std::to_string(key));
            const std::string scrambled = ScrambleText(text, key);
            EXPECT_EQ(scrambled.size(), text.size());
            EXPECT_EQ(UnscrambleText(scrambled, key), text);
        }
    }
    EXPECT_EQ(ScrambleText("", SessionKey), "");
    // Only shows that these two keys differ on this one text, not that all keys give distinct
    // output.
    EXPECT_NE(ScrambleText("session value", 1), ScrambleText("session value", 2));
}

TEST(SessionTest, ScrambleTextKnownValues) {
    // Key 0: XOR with the position, rotate right by the position modulo 8.
    // "a" -> 0x61 ^ 1 = 0x60, rotated right by 1 -> 0x30.
    EXPECT_EQ(ScrambleText("a", 0), "\x30");
    // "ab" -> swapped "ba": 0x62 ^ 1 = 0x63 ror 1 = 0xB1; 0x61 ^ 2 = 0x63 ror 2 = 0xD8.
    EXPECT_EQ(ScrambleText("ab", 0), "\xB1\xD8");
    // Odd length: the first character stays in place, "abc" -> "acb".
    EXPECT_EQ(UnscrambleText(ScrambleText("abc", 0), 0), "abc");
    // At odd length the first byte is scrambled at position 1 on its own, like "a" alone above, so
    // it must come out as the same 0x30.
    EXPECT_EQ(static_cast<unsigned char>(ScrambleText("abc", 0)[0]), 0x30);
    // The real key, where adding and exclusive-or give different bytes.
    EXPECT_EQ(ScrambleText("visits=3", SessionKey), "\x6E\x29\x84\x84\x22\x71\xBA\x61");
    // Checks the reverse direction on the same known bytes, so both functions agree with the fixed
    // values and not just with each other.
    EXPECT_EQ(UnscrambleText("\x6E\x29\x84\x84\x22\x71\xBA\x61", SessionKey), "visits=3");
}

// Each test gets its own directory; FPath is a file inside it that does not exist until a test
// creates it.
class SessionFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
        // A failed ASSERT here stops the test before FDir is set.
        std::string pattern = ::testing::TempDir() + "zdsessXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        FPath = FDir + "/session";
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    // Parses the file the way the format is laid out: split on CRLF, URL-decode each line, then
    // unscramble it with SessionKey. A final line without CRLF fails the EXPECT.
    std::vector<std::string> ReadBack() const {
        std::vector<std::string> values;
        const std::string text = ReadFileText(FPath);
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos);
            values.push_back(UnscrambleText(UrlDecode(text.substr(pos, end - pos)), SessionKey));
            pos = end + 2;
        }
        return values;
    }

    std::string FDir;
    std::string FPath;
};

TEST_F(SessionFileTest, WritesOneEncodedLinePerValue) {
    // The values include a CRLF inside a value, an empty value and a lone NUL. The file must still
    // have exactly one line per value, so encoding has to escape the inner line break.
    const std::vector<std::string> values = {"user=7", "line\r\nbreak", "", std::string("\0", 1)};
    ASSERT_TRUE(SaveSessionFile(FPath, values));
    const std::string text = ReadFileText(FPath);
    // Four values give four line ends; the escaped CRLF in the second value adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(ReadBack(), values);
    struct stat st {};
    ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
    // Only the owner may read or write the session file: the permission bits must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving an empty list truncates the earlier content rather than leaving it in place.
    ASSERT_TRUE(SaveSessionFile(FPath, {}));
    EXPECT_EQ(ReadFileText(FPath), "");
}

TEST_F(SessionFileTest, RetriesWhileAnotherRequestHoldsTheFile) {
    ASSERT_TRUE(SaveSessionFile(FPath, {"old"}));
    // The open exclusive handle plays another request that holds the file; it stays held until
    // Close below.
    FileHandle holder = FileHandle::OpenExclusive(FPath, FileAccess::Read);
    const auto started = std::chrono::steady_clock::now();
    // Three attempts with 20 ms between them fail after at least two waits, hence the 40 ms lower
    // bound on the elapsed time.
    EXPECT_FALSE(SaveSessionFile(FPath, {"new"}, 3, std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
    holder.Close();
    // The failed save must leave the earlier content intact.
    EXPECT_EQ(ReadBack(), std::vector<std::string>{"old"});
    // With the holder closed, the same retry settings succeed on the first free attempt.
    EXPECT_TRUE(SaveSessionFile(FPath, {"new"}, 3, std::chrono::milliseconds(20)));
    EXPECT_EQ(ReadBack(), std::vector<std::string>{"new"});
}

TEST_F(SessionFileTest, RefusesALink) {
    const std::string victim = FDir + "/victim";
    FileHandle::Create(victim).WriteAll("precious");
    // FPath becomes a symbolic link to the victim file, so any write through it would land in the
    // victim.
    ASSERT_EQ(::symlink(victim.c_str(), FPath.c_str()), 0);
    // The save fails and the link's target keeps its content.
    EXPECT_FALSE(SaveSessionFile(FPath, {"x"}, 2, std::chrono::milliseconds(1)));
    EXPECT_EQ(ReadFileText(victim), "precious");
}

TEST_F(SessionFileTest, SetSessionFileDate) {
    ASSERT_TRUE(SaveSessionFile(FPath, {}));
    // EncodeDateTime builds a local date, so the expected file time goes through
    // LocalDateTimeToUnix rather than treating the date as UTC.
    const TDateTime date = EncodeDateTime(2024, 3, 5, 6, 7, 8);
    SetSessionFileDate(FPath, date);
    FileTime time;
    ASSERT_TRUE(GetFileTime(FPath, time));
    EXPECT_EQ(time.Seconds, LocalDateTimeToUnix(date));
    // A missing file is no error, and setting its date must not create it.
    SetSessionFileDate(FDir + "/missing", date); // ignored
    EXPECT_FALSE(FileExists(FDir + "/missing"));
}

} // namespace
} // namespace zd
