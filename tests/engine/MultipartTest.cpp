#include "engine/Multipart.h"

#include "engine/FormData.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zd {
namespace {

constexpr std::int32_t Ring = MultipartRingSize;

// A body as a browser builds it: "--" boundary lines, part headers, CR LF line ends.
class BodyBuilder {
public:
    explicit BodyBuilder(std::string boundary = "AaB03x")
        : FBoundary(std::move(boundary)) {}
    BodyBuilder& Field(const std::string& name, const std::string& value) {
        FBody += "--" + FBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"\r\n\r\n" + value + "\r\n";
        return *this;
    }
    BodyBuilder& File(const std::string& name, const std::string& fileName, const std::string& type,
                      const std::string& content) {
        FBody += "--" + FBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"; filename=\"" + fileName + "\"\r\nContent-Type: " + type + "\r\n\r\n" +
                 content + "\r\n";
        return *this;
    }
    BodyBuilder& Raw(const std::string& text) {
        FBody += text;
        return *this;
    }
    std::string Close() const { return FBody + "--" + FBoundary + "--\r\n"; }
    std::string Open() const { return FBody; }

private:
    std::string FBoundary;
    std::string FBody;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

struct Feed {
    std::vector<std::int32_t> readSizes{4096};
    std::int64_t errorAt = -1;       // ReadClient returns -1 once this many bytes were delivered
    std::int64_t endAt = -1;         // ReadClient returns 0 once this many bytes were delivered
    std::int64_t contentLength = -1; // default: the body's length
    std::int64_t passBound = 0;
};

// Feeds a body to the reader in reads of the given sizes (cycled), optionally failing or ending
// early at a byte position, and collects the temporary files in a directory of its own.
class MultipartTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "zdmpXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    bool Read(const std::string& body, const Feed& feed = {}) {
        std::size_t delivered = 0;
        std::size_t nextSize = 0;
        FReads = 0;
        MultipartSource source;
        source.ContentLength =
            feed.contentLength >= 0 ? feed.contentLength : static_cast<std::int64_t>(body.size());
        source.PassBound = feed.passBound;
        source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
            ++FReads;
            const auto at = static_cast<std::int64_t>(delivered);
            if (feed.errorAt >= 0 && at >= feed.errorAt) {
                return -1;
            }
            if ((feed.endAt >= 0 && at >= feed.endAt) || delivered >= body.size()) {
                return 0;
            }
            std::size_t n = static_cast<std::size_t>(
                std::min(count, feed.readSizes[nextSize++ % feed.readSizes.size()]));
            n = std::min(n, body.size() - delivered);
            for (const std::int64_t stop : {feed.endAt, feed.errorAt}) {
                if (stop >= 0) {
                    n = std::min(n, static_cast<std::size_t>(stop) - delivered);
                }
            }
            std::memcpy(buffer, body.data() + delivered, n);
            delivered += n;
            return static_cast<std::int32_t>(n);
        };
        source.TempFileName = [this](std::string_view base) { return TempName(base); };
        source.Log = [this](const std::string& line) { FLog.push_back(line); };
        FFormData.clear();
        FTempFiles.clear();
        return ReadMultipart(source, FFormData, FTempFiles);
    }

    // Stands in for the engine's naming: a number, the client name's stem, ".tmp".
    std::string TempName(std::string_view base) {
        const std::string name = std::to_string(++FNameCount) + std::string(base);
        return FDir + "/" + name.substr(0, name.find('.')) + ".tmp";
    }

    std::string Field(const std::string& name) const {
        return LookupField(name, FFormData, NotAvailable);
    }

    std::string FileOf(const std::string& field) const {
        return ReadFileText(Field(field + "_FILENAME"));
    }

    std::size_t FilesInDir() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(FDir),
                                                      std::filesystem::directory_iterator()));
    }

    std::string FDir;
    int FNameCount = 0;
    int FReads = 0;
    std::string FFormData;
    std::vector<std::string> FTempFiles;
    std::vector<std::string> FLog;
};

TEST_F(MultipartTest, TextFieldThenFileField) {
    const std::string pdf = "%PDF-1.4\r\n\0\x01binary\r\n--AaB03 almost\r\n--\r\n";
    const std::string body = BodyBuilder()
                                 .Field("x", "hello")
                                 .File("f", "C:\\docs\\report.final.pdf", "application/pdf", pdf)
                                 .Close();
    ASSERT_TRUE(Read(body));
    ASSERT_EQ(FTempFiles.size(), 1u);
    const std::string path = FDir + "/1report.tmp";
    EXPECT_EQ(FTempFiles[0], path);
    EXPECT_EQ(FFormData, "x=hello&f_CONTENT_TYPE=+application/pdf&f=C%3A\\docs\\report.final.pdf&"
                         "f_FILENAME=" +
                             UrlEncode(path) + "&");
    EXPECT_EQ(ReadFileText(path), pdf);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(FLog.empty());
}

TEST_F(MultipartTest, SmallBodies) {
    struct Case {
        const char* name;
        std::string body;
        std::string wantForm; // "{tmp}" stands for the encoded temporary path
        std::vector<std::string> wantFiles;
    };
    const Case cases[] = {
        {"empty file input",
         BodyBuilder().File("f", "", "application/octet-stream", "").Close(),
         "f_CONTENT_TYPE=+application/octet%2Dstream&f=&",
         {}},
        {"zero-byte file",
         BodyBuilder().File("f", "e.txt", "text/plain", "").Close(),
         "f_CONTENT_TYPE=+text/plain&f=e.txt&f_FILENAME={tmp}&",
         {""}},
        {"file without content type",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"
                  "\r\nabc\r\n")
             .Close(),
         "f=a&f_FILENAME={tmp}&",
         {"abc"}},
        {"single-character header line ends headers",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\nX\nvalue\r\n")
             .Close(),
         "a=value&",
         {}},
        {"bare LF line ends",
         "--b0\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b0--\n",
         "a=1&",
         {}},
        {"filename before name takes the name",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Disposition: form-data; filename=\"n.txt\"; "
                  "name=\"f\"\r\n\r\nv\r\n")
             .Close(),
         "n.txt=n.txt&n.txt_FILENAME={tmp}&",
         {"v"}},
        {"name without closing quote",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n")
             .Close(),
         "",
         {}},
        {"value with zero byte ends there",
         BodyBuilder().Field("a", std::string("ab\0cd", 5)).Close(),
         "a=ab&",
         {}},
        {"value keeps inner line breaks",
         BodyBuilder().Field("a", "1\r\n2\r\n").Close(),
         "a=1%0D%0A2%0D%0A&",
         {}},
        {"three-character delimiter",
         BodyBuilder("a").Field("x", "1").Field("y", "2").Close(),
         "x=1&y=2&",
         {}},
        {"five-character delimiter", BodyBuilder("abc").Field("x", "1").Close(), "x=1&", {}},
        {"delimiter of two hyphens ignored", BodyBuilder("").Field("x", "1").Close(), "", {}},
        {"no delimiter line",
         "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n",
         "",
         {}},
        {"empty body", "", "", {}},
        {"no closing delimiter: part dropped",
         BodyBuilder().Field("a", "1").Field("b", "2").Open(),
         "a=1&",
         {}},
        {"content type before disposition",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Type: text/x; charset=a\r\nContent-Disposition: "
                  "form-data; name=\"a\"\r\n\r\nv\r\n")
             .Close(),
         "_CONTENT_TYPE=+text/x&a=v&",
         {}},
        {"CR LF and hyphens inside a field",
         BodyBuilder().Field("a", "\r\n--\r\n--AaB03").Close(),
         "a=%0D%0A%2D%2D%0D%0A%2D%2DAaB03&",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Read(c.body));
        std::string want = c.wantForm;
        if (const std::size_t at = want.find("{tmp}"); at != std::string::npos) {
            ASSERT_EQ(FTempFiles.size(), 1u);
            want.replace(at, 5, UrlEncode(FTempFiles[0]));
        }
        EXPECT_EQ(FFormData, want);
        ASSERT_EQ(FTempFiles.size(), c.wantFiles.size());
        for (std::size_t i = 0; i < FTempFiles.size(); ++i) {
            EXPECT_EQ(ReadFileText(FTempFiles[i]), c.wantFiles[i]);
            DeleteFile(FTempFiles[i]);
        }
    }
}

// A part's name is encoded like every other name in the form data: looked up decoded, it finds
// its own part and nothing else, and it cannot forge fields or an upload's entries.
TEST_F(MultipartTest, PartNamesAreEncoded) {
    struct Case {
        std::string partName;
        bool file;
        std::vector<std::string> absent; // names that must find nothing
    };
    const Case cases[] = {
        {"ScoreMessage=", false, {"ScoreMessage"}},
        {"ScoreMessage=", true, {"ScoreMessage", "ScoreMessage_FILENAME"}},
        {"a=&MailMarksTo", false, {"a", "MailMarksTo"}},
        {"a&MailMarksTo=x", true, {"a", "MailMarksTo", "a_FILENAME"}},
        {"a%41", false, {"aA"}},
        {"a+b", false, {"a b"}},
        {"my field", false, {"my+field"}},
        {"f_FILENAME", false, {"f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partName + (c.file ? " (file)" : ""));
        const std::string body =
            c.file ? BodyBuilder().File(c.partName, "a.txt", "text/plain", "bytes").Close()
                   : BodyBuilder().Field(c.partName, "value").Close();
        ASSERT_TRUE(Read(body));
        const std::vector<std::string> names =
            c.file ? std::vector<std::string>{c.partName + "_CONTENT_TYPE", c.partName,
                                              c.partName + "_FILENAME"}
                   : std::vector<std::string>{c.partName};
        EXPECT_EQ(ExtractFieldNames(FFormData), names);
        EXPECT_EQ(Field(c.partName), c.file ? "a.txt" : "value");
        if (c.file) {
            ASSERT_EQ(FTempFiles.size(), 1u);
            EXPECT_EQ(Field(c.partName + "_FILENAME"), FTempFiles[0]);
            EXPECT_EQ(Field(c.partName + "_CONTENT_TYPE"), "text/plain");
            DeleteFile(FTempFiles[0]);
        }
        for (const std::string& name : c.absent) {
            EXPECT_EQ(Field(name), NotAvailable) << name;
        }
    }
}

TEST_F(MultipartTest, LargeUploadInSmallAndOddReads) {
    // Line breaks and hyphen runs that are not the delimiter, at places that straddle write-outs.
    std::string content = RandomBytes(1'000'000, 7);
    for (std::size_t at = 130'800; at < content.size(); at += 130'872) {
        content.replace(at, 24, "\r\n--AaB03\r\n--AaB0\r\n\r\n--");
    }
    const std::string body = BodyBuilder()
                                 .Field("before", "1")
                                 .File("up", "big.bin", "application/octet-stream", content)
                                 .Field("after", "2")
                                 .Close();
    const std::vector<std::vector<std::int32_t>> patterns = {
        {65536}, {1}, {7, 4093, 13, 65537}, {Ring}, {131070, 3}};
    for (const auto& sizes : patterns) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        ASSERT_TRUE(Read(body, {.readSizes = sizes}));
        EXPECT_EQ(Field("before"), "1");
        EXPECT_EQ(Field("after"), "2");
        EXPECT_EQ(Field("up"), "big.bin");
        ASSERT_EQ(FTempFiles.size(), 1u);
        EXPECT_TRUE(FileOf("up") == content);
        DeleteFile(FTempFiles[0]);
    }
}

TEST_F(MultipartTest, UploadLargerThanTenMillionPassesIsKeptWhole) {
    const std::string content = RandomBytes(12'000'000, 3);
    const std::string body = BodyBuilder().File("up", "big.bin", "x/y", content).Close();
    ASSERT_TRUE(Read(body, {.readSizes = {1 << 20}}));
    EXPECT_TRUE(FileOf("up") == content);
    EXPECT_TRUE(FLog.empty());
}

// The write-out happens when the scan is 130972 bytes past the content's first byte; a delimiter
// ending just before, at or after that point must still be found, with nothing lost or doubled.
TEST_F(MultipartTest, DelimiterAroundAWriteOut) {
    constexpr std::size_t WriteOutAt = Ring - MultipartKeepBehind + 1;
    const std::size_t tail = std::string("\r\n--AaB03x").size() - 1;
    for (std::size_t size = WriteOutAt - tail - 3; size <= WriteOutAt - tail + 3; ++size) {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, static_cast<unsigned>(size));
        ASSERT_TRUE(Read(BodyBuilder().File("f", "a", "x/y", content).Field("g", "1").Close()));
        EXPECT_TRUE(FileOf("f") == content);
        EXPECT_EQ(Field("g"), "1");
        DeleteFile(FTempFiles[0]);
    }
}

// Ring positions are body offsets modulo the ring size, so a value placed across a multiple of it
// wraps round the ring's end.
TEST_F(MultipartTest, FieldValueRoundTheRingEnd) {
    const std::string value = "0123456789ABCDEFGHIJ";
    const BodyBuilder head = BodyBuilder().File("f", "a.bin", "x/y", "");
    const std::string fieldHead = "--AaB03x\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n";
    const std::size_t fixed = head.Open().size() + fieldHead.size();
    const std::size_t valueAt = 2 * static_cast<std::size_t>(Ring) - 10;
    const std::string fileContent(valueAt - fixed, 'z');
    const std::string body = BodyBuilder()
                                 .File("f", "a.bin", "x/y", fileContent)
                                 .Raw(fieldHead + value + "\r\n")
                                 .Close();
    ASSERT_EQ(body.find(value), valueAt);
    ASSERT_TRUE(Read(body));
    EXPECT_EQ(Field("v"), value);
    EXPECT_TRUE(FileOf("f") == fileContent);
}

// The delimiter line that closes a part, with the CR LF before and after it, placed at every
// position across the ring's end: each byte of it in turn is the last one before the wrap. The
// closed part must be whole and the next field found, whether a field or a file is closed.
TEST_F(MultipartTest, DelimiterLineAcrossTheRingEnd) {
    const std::string closing = "\r\n--AaB03x\r\n"; // a boundary longer than 5 characters
    const std::string fieldHead = "--AaB03x\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n";
    const std::string value = "value";
    const std::size_t fileHead = BodyBuilder().File("f", "a.bin", "x/y", "").Open().size() - 2;
    const std::size_t wrap = 2 * static_cast<std::size_t>(Ring);
    for (std::size_t back = 0; back <= closing.size(); ++back) {
        const std::size_t closingAt = wrap - back;
        for (const bool closesFile : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "closing line starts " << back << " bytes before the wrap, after a "
                         << (closesFile ? "file" : "field"));
            const std::size_t fileSize =
                closesFile ? closingAt - fileHead
                           : closingAt - fieldHead.size() - value.size() - fileHead - 2;
            const std::string content = RandomBytes(fileSize, static_cast<unsigned>(back));
            BodyBuilder builder;
            builder.File("f", "a.bin", "x/y", content);
            if (!closesFile) {
                builder.Raw(fieldHead + value + "\r\n");
            }
            const std::string body = builder.Field("after", "2").Close();
            ASSERT_EQ(body.compare(closingAt, closing.size(), closing), 0);
            ASSERT_TRUE(Read(body));
            EXPECT_TRUE(FileOf("f") == content);
            EXPECT_EQ(Field("v"), closesFile ? std::string(NotAvailable) : value);
            EXPECT_EQ(Field("after"), "2");
            DeleteFile(FTempFiles[0]);
        }
    }
}

TEST_F(MultipartTest, FieldLargerThanTheRingFailsTheBody) {
    const std::string body = BodyBuilder()
                                 .File("f", "a.txt", "x/y", "data")
                                 .Field("big", std::string(Ring, 'v'))
                                 .Close();
    EXPECT_FALSE(Read(body));
    EXPECT_EQ(FFormData, "");
    EXPECT_EQ(FilesInDir(), 0u);
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_NE(FLog[0].find("\"big\" does not fit"), std::string::npos);
}

TEST_F(MultipartTest, LongHeaderLinesAreCut) {
    const std::string pad(5000, 'p');
    const std::string body =
        BodyBuilder()
            .Raw("--AaB03x\r\nX-Long: " + pad +
                 "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n")
            .Raw("--AaB03x\r\nContent-Disposition: form-data; " + pad + "name=\"cut\"\r\n\r\n2\r\n")
            .Raw("--AaB03x\r\nContent-Disposition: form-data; name=\"" + pad.substr(0, 2000) +
                 "\"\r\n\r\n3\r\n")
            .Close();
    ASSERT_TRUE(Read(body));
    // The second part's name lies beyond the line buffer, so that part has no name and is skipped.
    EXPECT_EQ(FFormData, "a=1&" + pad.substr(0, 2000) + "=3&");
}

TEST_F(MultipartTest, BodyEndingInsideAFilePartKeepsWhatWasWrittenOut) {
    const std::string content = RandomBytes(300'000, 11);
    const std::string body = BodyBuilder().File("f", "a.bin", "x/y", content).Open();
    ASSERT_TRUE(Read(body.substr(0, body.size() - 2)));
    ASSERT_EQ(FTempFiles.size(), 1u);
    const std::string written = FileOf("f");
    // Written out in steps that each leave the last bytes scanned in the ring.
    constexpr std::size_t Step = Ring - 2 * MultipartKeepBehind + 1;
    EXPECT_EQ(written.size(), 2 * Step);
    EXPECT_GT(written.size(), 0u);
    EXPECT_TRUE(content.compare(0, written.size(), written) == 0);
}

TEST_F(MultipartTest, FailedReadsDropTheFormAndItsFiles) {
    const std::string content = RandomBytes(400'000, 5);
    const std::string body = BodyBuilder()
                                 .Field("a", "1")
                                 .File("f", "a.bin", "x/y", content)
                                 .File("g", "b.bin", "x/y", "small")
                                 .Close();
    struct Case {
        const char* name;
        Feed feed;
        const char* logged;
    };
    const Case cases[] = {
        {"read error in a file part", {.errorAt = 300'000}, "read error"},
        {"read error at the start", {.errorAt = 0}, "read error"},
        {"input ends early", {.endAt = 350'000}, "input ended"},
        {"input ends before the last part",
         {.endAt = static_cast<std::int64_t>(body.size()) - 5},
         "input ended"},
        {"declared length longer than the body",
         {.contentLength = static_cast<std::int64_t>(body.size()) + 1},
         "input ended"},
        {"pass bound reached with bytes unread", {.passBound = 200'000}, "passes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLog.clear();
        EXPECT_FALSE(Read(body, c.feed));
        EXPECT_EQ(FFormData, "");
        EXPECT_EQ(FilesInDir(), 0u);
        ASSERT_EQ(FLog.size(), 1u);
        EXPECT_NE(FLog[0].find(c.logged), std::string::npos) << FLog[0];
        EXPECT_LT(FReads, 1000);
    }
}

TEST_F(MultipartTest, NeverWritesThroughAPlantedLink) {
    const std::string victim = FDir + "/victim";
    {
        FileHandle v = FileHandle::Create(victim);
        v.WriteAll("precious");
    }
    // The first name the reader gets is a symbolic link, the second a hard link to the victim.
    ASSERT_EQ(::symlink(victim.c_str(), (FDir + "/1a.tmp").c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), (FDir + "/2a.tmp").c_str()), 0);
    ASSERT_TRUE(Read(BodyBuilder().File("f", "a.txt", "x/y", "upload").Close()));
    ASSERT_EQ(FTempFiles.size(), 1u);
    EXPECT_EQ(FTempFiles[0], FDir + "/3a.tmp");
    EXPECT_EQ(FileOf("f"), "upload");
    EXPECT_EQ(ReadFileText(victim), "precious");
}

TEST_F(MultipartTest, TempFileThatCannotBeCreatedRaises) {
    MultipartSource source;
    const std::string body = BodyBuilder().File("f", "a.txt", "x/y", "upload").Close();
    std::size_t at = 0;
    source.ContentLength = static_cast<std::int64_t>(body.size());
    source.ReadClient = [&](char* buffer, std::int32_t count) {
        const auto n = static_cast<std::int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(count), body.size() - at));
        std::memcpy(buffer, body.data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return n;
    };
    int calls = 0;
    source.TempFileName = [&](std::string_view) {
        ++calls;
        return FDir + "/missing/dir/x.tmp";
    };
    std::string form;
    std::vector<std::string> files;
    EXPECT_THROW(ReadMultipart(source, form, files), EFCreateError);
    EXPECT_TRUE(files.empty());
    EXPECT_LE(calls, 16);
}

TEST(MultipartNames, UploadBaseName) {
    EXPECT_EQ(UploadBaseName("C:\\docs\\report.final.pdf"), "report.final.pdf");
    EXPECT_EQ(UploadBaseName("/home/u/a.txt"), "a.txt");
    EXPECT_EQ(UploadBaseName("C:a.txt"), "a.txt");
    EXPECT_EQ(UploadBaseName("dir/"), "");
    EXPECT_EQ(UploadBaseName("plain"), "plain");
}

} // namespace
} // namespace zd
