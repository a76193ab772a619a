/*
 * Tests the multipart/form-data reader, ReadMultipart. Each test builds a body by hand or with
 * BodyBuilder and feeds it through a MultipartSource whose ReadClient hands out bytes in cycled
 * read sizes and can fail or end at a chosen byte. The result is checked as the URL-encoded
 * form-data string, the list of temporary upload files and the log lines. The fixture gives each
 * test a temporary directory of its own, names upload files with a running counter and removes the
 * directory afterwards. Many cases place delimiters, values and header lines around multiples of
 * MultipartRingSize, where ring positions wrap and file content is written out. RuleCases run
 * three ways: whole, one byte per read, and shifted behind a preamble so that each byte in turn
 * falls at the ring's end.
 */
#include "engine/Multipart.h"

#include "TestEngine.h"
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

// The reader's ring size. The positions below are built from multiples of it so that data falls
// exactly at the wrap.
constexpr std::int32_t Ring = MultipartRingSize;
// Carries the same boundary that BodyBuilder uses by default.
const std::string StandardType = "multipart/form-data; boundary=AaB03x";

// A body as a browser builds it: "--" boundary lines, part headers, CR LF line ends.
class BodyBuilder {
public:
    // Each part starts with "--" and the boundary, and ends with a CR LF that counts as the start
    // of the next delimiter line.
    explicit BodyBuilder(std::string boundary = "AaB03x")
        : FBoundary(std::move(boundary)) {}
    BodyBuilder& Field(const std::string& name, const std::string& value) {
        FBody += "--" + FBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"\r\n\r\n" + value + "\r\n";
        return *this;
    }
    // A file part adds a filename parameter and a Content-Type header line to the plain field's
    // header.
    BodyBuilder& File(const std::string& name, const std::string& fileName, const std::string& type,
                      const std::string& content) {
        FBody += "--" + FBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                 "\"; filename=\"" + fileName + "\"\r\nContent-Type: " + type + "\r\n\r\n" +
                 content + "\r\n";
        return *this;
    }
    // Appends text exactly as given, for hand-made or malformed parts.
    BodyBuilder& Raw(const std::string& text) {
        FBody += text;
        return *this;
    }
    // Close adds the closing delimiter line "--boundary--". Open leaves it out, for bodies that
    // end inside a part.
    std::string Close() const { return FBody + "--" + FBoundary + "--\r\n"; }
    std::string Open() const { return FBody; }

private:
    std::string FBoundary;
    std::string FBody;
};

// The same seed always gives the same bytes, so a failing size or offset can be reproduced. Each
// byte is the low 8 bits of one generator draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

// Delivery plan for one Read: the read sizes are used in turn and repeated, and a field at -1 is
// not used.
struct Feed {
    std::vector<std::int32_t> readSizes{4096};
    std::int64_t errorAt = -1;       // ReadClient returns -1 once this many bytes were delivered
    std::int64_t endAt = -1;         // ReadClient returns 0 once this many bytes were delivered
    std::int64_t contentLength = -1; // default: the body's length
    std::int64_t passBound = 0;
    std::string contentType = StandardType;
};

// Feeds a body to the reader in reads of the given sizes (cycled), optionally failing or ending
// early at a byte position, and collects the temporary files in a directory of its own.
class MultipartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the writable buffer of `pattern` ends
        // up holding the name of the new directory.
        std::string pattern = ::testing::TempDir() + "zdmpXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
    }
    // Removes whatever files the reader left behind, including those of a failed assertion.
    void TearDown() override { std::filesystem::remove_all(FDir); }

    // Runs ReadMultipart on `body` as `feed` describes and returns its result, leaving the form
    // data, temporary files and log lines in the fixture fields.
    bool Read(const std::string& body, const Feed& feed = {}) {
        std::size_t delivered = 0;
        std::size_t nextSize = 0;
        FReads = 0;
        MultipartSource source;
        // By default the declared length equals the body's size. A test can declare more bytes
        // than the body holds.
        source.ContentLength =
            feed.contentLength >= 0 ? feed.contentLength : static_cast<std::int64_t>(body.size());
        source.PassBound = feed.passBound;
        source.ContentType = feed.contentType;
        // The checks run in order: error first, then end, then a normal read. Once the error
        // position is reached, every later call returns -1.
        source.ReadClient = [&](char* buffer, std::int32_t count) -> std::int32_t {
            ++FReads;
            const auto at = static_cast<std::int64_t>(delivered);
            if (feed.errorAt >= 0 && at >= feed.errorAt) {
                return -1;
            }
            if ((feed.endAt >= 0 && at >= feed.endAt) || delivered >= body.size()) {
                return 0;
            }
            // The read size is capped by `count`, by the bytes left and by the end or error
            // position, so a read never goes past the stop. For example, sizes {7, 4093} with
            // errorAt 10 deliver 7 bytes, then 3, then -1.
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
        // The outputs are cleared for each Read, but FNameCount is not, so temporary names keep
        // numbering up within one test.
        FFormData.clear();
        FTempFiles.clear();
        return ReadMultipart(source, FFormData, FTempFiles);
    }

    // Stands in for the engine's naming: a number, the client name's stem, ".tmp".
    std::string TempName(std::string_view base) {
        // The number goes in front of the base name and everything from the first '.' on is cut
        // off. For the upload in TextFieldThenFileField this gives FDir + "/1report.tmp", and a
        // base of "a.txt" gives "1a.tmp".
        const std::string name = std::to_string(++FNameCount) + std::string(base);
        return FDir + "/" + name.substr(0, name.find('.')) + ".tmp";
    }

    std::string Field(const std::string& name) const {
        // Returns NotAvailable when the form data has no such field.
        return LookupField(name, FFormData, NotAvailable);
    }

    std::string FileOf(const std::string& field) const {
        // Reads the upload through the temporary path stored in the field's _FILENAME entry.
        return ReadFileText(Field(field + "_FILENAME"));
    }

    // Counts every entry in the test directory, to show that a failed read left no files behind.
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
    // The entries come in the order _CONTENT_TYPE, name, _FILENAME, each ending in '&'. The
    // content type has a leading '+', the client's file name keeps its backslashes but encodes
    // ':', and the temporary path is URL-encoded.
    EXPECT_EQ(FFormData, "x=hello&f_CONTENT_TYPE=+application/pdf&f=C%3A\\docs\\report.final.pdf&"
                         "f_FILENAME=" +
                             UrlEncode(path) + "&");
    EXPECT_EQ(ReadFileText(path), pdf);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The upload file must be readable and writable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(FLog.empty());
}

TEST_F(MultipartTest, SmallBodies) {
    struct Case {
        const char* name;
        std::string body;
        std::string wantForm; // "{tmp}" stands for the encoded temporary path
        std::vector<std::string> wantFiles;
        std::string contentType = StandardType;
    };
    // Without a filename, a file input gives no _FILENAME and no file. A zero-byte file still gets
    // an empty file. If the content type names no boundary, the body's first line supplies it. An
    // empty boundary makes the delimiter "--" alone, which is ignored. A part that lacks its
    // closing delimiter is dropped, and a zero byte cuts a field value short.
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
        {"bare LF after the boundary is no delimiter",
         "--b0\nContent-Disposition: form-data; name=\"a\"\n\n1\n--b0--\n",
         "",
         {},
         "multipart/form-data; boundary=b0"},
        {"filename before name",
         BodyBuilder()
             .Raw("--AaB03x\r\nContent-Disposition: form-data; filename=\"n.txt\"; "
                  "name=\"f\"\r\n\r\nv\r\n")
             .Close(),
         "f=n.txt&f_FILENAME={tmp}&",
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
        {"one-character boundary",
         BodyBuilder("a").Field("x", "1").Field("y", "2").Close(),
         "x=1&y=2&",
         {},
         "multipart/form-data; boundary=a"},
        {"three-character boundary",
         BodyBuilder("abc").Field("x", "1").Close(),
         "x=1&",
         {},
         "multipart/form-data; boundary=abc"},
        {"one-character first line without a boundary",
         BodyBuilder("a").Field("x", "1").Field("y", "2").Close(),
         "x=1&y=2&",
         {},
         "multipart/form-data"},
        {"delimiter of two hyphens ignored",
         BodyBuilder("").Field("x", "1").Close(),
         "",
         {},
         "multipart/form-data; boundary="},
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
         "a_CONTENT_TYPE=+text/x&a=v&",
         {}},
        {"CR LF and hyphens inside a field",
         BodyBuilder().Field("a", "\r\n--\r\n--AaB03").Close(),
         "a=%0D%0A%2D%2D%0D%0A%2D%2DAaB03&",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content type is the only Feed field set here; the others keep their defaults.
        ASSERT_TRUE(Read(c.body, {.contentType = c.contentType}));
        std::string want = c.wantForm;
        // These cases hold at most one "{tmp}", replaced by the encoded path of the only temporary
        // file.
        if (const std::size_t at = want.find("{tmp}"); at != std::string::npos) {
            ASSERT_EQ(FTempFiles.size(), 1u);
            want.replace(at, 5, UrlEncode(FTempFiles[0]));
        }
        EXPECT_EQ(FFormData, want);
        ASSERT_EQ(FTempFiles.size(), c.wantFiles.size());
        for (std::size_t i = 0; i < FTempFiles.size(); ++i) {
            EXPECT_EQ(ReadFileText(FTempFiles[i]), c.wantFiles[i]);
            // Deleted here because the fixture's directory is shared by every case in the loop.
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
        // ExtractFieldNames returns names decoded. They must be exactly the part's own entries, so
        // no '=', '&', '%' or '+' in a part name can add or split a field.
        EXPECT_EQ(ExtractFieldNames(FFormData), names);
        EXPECT_EQ(Field(c.partName), c.file ? "a.txt" : "value");
        if (c.file) {
            ASSERT_EQ(FTempFiles.size(), 1u);
            EXPECT_EQ(Field(c.partName + "_FILENAME"), FTempFiles[0]);
            EXPECT_EQ(Field(c.partName + "_CONTENT_TYPE"), "text/plain");
            DeleteFile(FTempFiles[0]);
        }
        // The decoded forms that an unencoded name would have produced must find nothing.
        for (const std::string& name : c.absent) {
            EXPECT_EQ(Field(name), NotAvailable) << name;
        }
    }
}

// Starting at byte 130800 and then every 130872 bytes, the content holds CR LF, hyphen and
// partial-boundary runs. These look like the start of a delimiter line but are not one, and they
// land at varying places around the ring's write-outs.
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
    // Read patterns: large reads, single bytes, odd mixed sizes, exactly one ring, and almost two
    // rings followed by a small read.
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

// A 12,000,000-byte upload read in 1 MiB pieces must arrive whole without a log line.
TEST_F(MultipartTest, UploadLargerThanTenMillionPassesIsKeptWhole) {
    const std::string content = RandomBytes(12'000'000, 3);
    const std::string body = BodyBuilder().File("up", "big.bin", "x/y", content).Close();
    ASSERT_TRUE(Read(body, {.readSizes = {1 << 20}}));
    EXPECT_TRUE(FileOf("up") == content);
    EXPECT_TRUE(FLog.empty());
}

// A file part is written out when the ring is full, keeping the bytes in which a delimiter may
// still begin: a delimiter line (with its CR LF after it) that ends just before, at or after the
// ring's last byte must still be found, with nothing lost or doubled.
TEST_F(MultipartTest, DelimiterAroundAWriteOut) {
    // The delimiter line with the CR LF before and after it is 12 bytes long.
    const std::size_t line = std::string("\r\n--AaB03x\r\n").size();
    // Runs the content sizes from Ring-14 to Ring+2, so the closing line ends before, on and after
    // the ring's last byte.
    for (std::size_t size = Ring - line - 2; size <= Ring + 2; ++size) {
        SCOPED_TRACE(size);
        const std::string content = RandomBytes(size, static_cast<unsigned>(size));
        // The field after the file shows that the reader found the delimiter and went on from it
        // correctly.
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
    // The empty file part's full size plus the field's header is the fixed part of the body. A
    // file content of valueAt - fixed bytes then puts the value at body offset valueAt.
    const std::size_t fixed = head.Open().size() + fieldHead.size();
    // With valueAt = 2*Ring-10, the 20-byte value has 10 bytes before a multiple of the ring size
    // and 10 after it.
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
    // The size of an empty file part minus its trailing CR LF, which belongs to the closing line.
    // A file of fileSize bytes then ends at fileHead + fileSize.
    const std::size_t fileHead = BodyBuilder().File("f", "a.bin", "x/y", "").Open().size() - 2;
    const std::size_t wrap = 2 * static_cast<std::size_t>(Ring);
    // back runs from 0 to 12: the closing line starts that many bytes before 2*Ring, and back 0
    // starts it exactly on the wrap.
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
            // When the closing line ends the file, there is no field v.
            EXPECT_EQ(Field("v"), closesFile ? std::string(NotAvailable) : value);
            EXPECT_EQ(Field("after"), "2");
            DeleteFile(FTempFiles[0]);
        }
    }
}

// A field value as long as the ring cannot be held until its delimiter. The whole body fails: the
// earlier file is deleted, the form data is empty and one log line names the field.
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

// Only a field's value must stay in the ring until its delimiter; a part that is skipped (no
// name) or the preamble may be of any size.
TEST_F(MultipartTest, SkippedBytesMayExceedTheRing) {
    // Neither the 3*Ring preamble nor a part with no header lines is kept in the ring, so both
    // pass. The nameless part is skipped.
    const std::string big(3 * static_cast<std::size_t>(Ring), 'z');
    const std::string body =
        big + "\r\n" + BodyBuilder().Raw("--AaB03x\r\n\r\n" + big + "\r\n").Field("b", "2").Close();
    ASSERT_TRUE(Read(body));
    EXPECT_EQ(FFormData, "b=2&");
    EXPECT_TRUE(FTempFiles.empty());
    EXPECT_TRUE(FLog.empty());
}

// The header padding grows past the ring size, in lines of about a thousand bytes.
TEST_F(MultipartTest, HeaderLinesLargerThanTheRingFailTheBody) {
    std::string headers;
    while (headers.size() < static_cast<std::size_t>(Ring)) {
        headers += "X-Pad: " + std::string(1000, 'p') + "\r\n";
    }
    const std::string body = BodyBuilder()
                                 .File("f", "a.txt", "x/y", "data")
                                 .Raw("--AaB03x\r\n" + headers)
                                 .Field("late", "1")
                                 .Close();
    EXPECT_FALSE(Read(body));
    EXPECT_EQ(FFormData, "");
    EXPECT_EQ(FilesInDir(), 0u);
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_NE(FLog[0].find("header lines of a part do not fit"), std::string::npos) << FLog[0];
}

// A long header line that is not needed does not stop the part. A 2000-character name still fits
// the line buffer, but a name that starts 5000 bytes into its line does not.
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
    // The last two bytes are the file content's trailing CR LF, so no delimiter line ever follows
    // the content.
    const std::string body = BodyBuilder().File("f", "a.bin", "x/y", content).Open();
    ASSERT_TRUE(Read(body.substr(0, body.size() - 2)));
    ASSERT_EQ(FTempFiles.size(), 1u);
    const std::string written = FileOf("f");
    // Written out in ring-sized steps; the unfinished rest is not.
    EXPECT_GE(written.size(), 2u * (Ring - 100));
    EXPECT_LE(written.size(), 2u * Ring);
    EXPECT_TRUE(content.compare(0, written.size(), written) == 0);
    ASSERT_EQ(FLog.size(), 1u);
    EXPECT_NE(FLog[0].find("without its closing delimiter; the last part \"f\""), std::string::npos)
        << FLog[0];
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
    // Each failure, in a file part, at the start, when input runs out early, when the declared
    // length is too long or when the pass bound is reached, must drop the form data and every
    // temporary file and log one line.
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
        // A reader that kept calling ReadClient after a 0 or -1 would use up the bound of 1000
        // reads.
        EXPECT_LT(FReads, 1000);
    }
}

TEST_F(MultipartTest, NeverWritesThroughAPlantedLink) {
    const std::string victim = FDir + "/victim";
    {
        // The inner scope closes the handle before the links are made to the victim file.
        FileHandle v = FileHandle::Create(victim);
        v.WriteAll("precious");
    }
    // The first name the reader gets is a symbolic link, the second a hard link to the victim.
    ASSERT_EQ(::symlink(victim.c_str(), (FDir + "/1a.tmp").c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), (FDir + "/2a.tmp").c_str()), 0);
    ASSERT_TRUE(Read(BodyBuilder().File("f", "a.txt", "x/y", "upload").Close()));
    ASSERT_EQ(FTempFiles.size(), 1u);
    // Both planted names are passed over, the link target is left untouched, and the third name is
    // used.
    EXPECT_EQ(FTempFiles[0], FDir + "/3a.tmp");
    EXPECT_EQ(FileOf("f"), "upload");
    EXPECT_EQ(ReadFileText(victim), "precious");
}

TEST_F(MultipartTest, TempFileThatCannotBeCreatedRaises) {
    MultipartSource source;
    const std::string body = BodyBuilder().File("f", "a.txt", "x/y", "upload").Close();
    std::size_t at = 0;
    source.ContentLength = static_cast<std::int64_t>(body.size());
    // This ReadClient has no error or stop position and returns 0 once the body is used up.
    source.ReadClient = [&](char* buffer, std::int32_t count) {
        const auto n = static_cast<std::int32_t>(
            std::min<std::size_t>(static_cast<std::size_t>(count), body.size() - at));
        std::memcpy(buffer, body.data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return n;
    };
    int calls = 0;
    // Every name lies in a directory that does not exist, so each create attempt fails.
    source.TempFileName = [&](std::string_view) {
        ++calls;
        return FDir + "/missing/dir/x.tmp";
    };
    std::string form;
    std::vector<std::string> files;
    EXPECT_THROW(ReadMultipart(source, form, files), EFCreateError);
    EXPECT_TRUE(files.empty());
    // The reader gives up and throws after a bounded number of tries, listing no file.
    EXPECT_LE(calls, 16);
}

// One part as clients write it: the delimiter line, the header lines as given, the empty line,
// the content and the CR LF that belongs to the next delimiter.
std::string Part(const std::string& headers, const std::string& content) {
    // `headers` ends each of its lines with CR LF itself, and the CR LF added here is the empty
    // line that ends the header.
    return "--AaB03x\r\n" + headers + "\r\n" + content + "\r\n";
}

std::string Disposition(const std::string& parameters) {
    return "Content-Disposition: form-data; " + parameters + "\r\n";
}

const std::string CloseLine = "--AaB03x--\r\n";
// 70 characters is the longest boundary taken from the content type, and 71 is refused, as
// BoundaryFromTheContentType checks.
const std::string Boundary70(70, 'b');
const std::string Boundary71(71, 'b');

// The header and delimiter rules, each with the exact form data and temporary files it gives.
struct RuleCase {
    const char* name;
    std::string body;
    std::string wantForm; // each "{tmp}" stands for the next temporary path, encoded
    std::vector<std::string> wantFiles;
    // Checked against the last log line only, so earlier lines may say anything.
    const char* wantLog = nullptr; // a text the last log line holds; nullptr: no log line
    std::string contentType = StandardType;
    // Cases that depend on the body's first line being the delimiter cannot run behind an added
    // preamble.
    bool takesPreamble = true; // false: the body must open with its delimiter line
};

// Built once and shared by both rule tests.
const std::vector<RuleCase>& RuleCases() {
    // Folded header lines are joined, transfer encodings are left undecoded and filename* is
    // ignored. Lines that begin with the delimiter but go on are content, blanks after the
    // boundary are allowed, and the epilogue is ignored. With a 71-character boundary, the reader
    // falls back to the body's first line. Behind a preamble that line is empty, so the delimiter
    // is too short and the body is ignored.
    static const std::vector<RuleCase> cases = {
        {"header names and form-data in any case",
         Part("content-disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
              "content-type: text/plain\r\n",
              "abc") +
             Part("CONTENT-DISPOSITION: FORM-DATA; NAME=\"g\"; FileName=\"b.txt\"\r\n"
                  "CONTENT-Type: image/png\r\n",
                  "def") +
             CloseLine,
         "f_CONTENT_TYPE=+text/plain&f=a.txt&f_FILENAME={tmp}&"
         "g_CONTENT_TYPE=+image/png&g=b.txt&g_FILENAME={tmp}&",
         {"abc", "def"}},
        {"filename before name",
         Part(Disposition("filename=\"secret.txt\"; name=\"files\"") +
                  "Content-Type: text/plain\r\n",
              "top secret") +
             CloseLine,
         "files_CONTENT_TYPE=+text/plain&files=secret.txt&files_FILENAME={tmp}&",
         {"top secret"}},
        {"token values",
         Part(Disposition("name=field1") + "Content-Type: text/plain; charset=utf-8\r\n",
              "value1") +
             Part(Disposition("name=upload; filename=c.bin") +
                      "Content-Type: application/octet-stream\r\n",
                  std::string("\0\x01\r\n", 4)) +
             CloseLine,
         "field1_CONTENT_TYPE=+text/plain&field1=value1&"
         "upload_CONTENT_TYPE=+application/octet%2Dstream&upload=c.bin&upload_FILENAME={tmp}&",
         {std::string("\0\x01\r\n", 4)}},
        {"quoted strings with escapes and separators",
         Part(Disposition("name=\"say \\\"hi\\\"\""), "1") +
             Part(Disposition("name=\"a;b=c\""), "2") +
             Part(Disposition("name=\"f\"; filename=\"C:\\\\docs\\\\x.txt\""), "x") + CloseLine,
         "say+%22hi%22=1&a%3Bb%3Dc=2&f=C%3A\\docs\\x.txt&f_FILENAME={tmp}&",
         {"x"}},
        {"filename* ignored",
         Part(Disposition("name=\"f\"; filename*=UTF-8''%E2%82%AC.txt; filename=\"euro.txt\""),
              "E") +
             Part(Disposition("name=\"g\"; filename*=UTF-8''g.txt"), "G") + CloseLine,
         "f=euro.txt&f_FILENAME={tmp}&g=G&",
         {"E"}},
        {"preamble of an empty line",
         "\r\n" + Part(Disposition("name=\"a\""), "1") + CloseLine,
         "a=1&",
         {}},
        {"preamble that mentions the delimiter",
         "--AaB03xQ\r\nThis is a preamble.\r\n--AaB03x is mentioned here\r\n" +
             Part(Disposition("name=\"a\""), "1") + CloseLine,
         "a=1&",
         {}},
        {"epilogue ignored",
         Part(Disposition("name=\"a\""), "1") + CloseLine + "epilogue\r\n" +
             Part(Disposition("name=\"evil\""), "x") + CloseLine,
         "a=1&",
         {}},
        {"closing delimiter without CR LF at the end",
         Part(Disposition("name=\"a\""), "1") + "--AaB03x--",
         "a=1&",
         {}},
        {"boundary inside a line is content",
         Part(Disposition("name=\"f\"; filename=\"f.bin\""), "one--AaB03x\r\ntwo --AaB03x--\r\n") +
             CloseLine,
         "f=f.bin&f_FILENAME={tmp}&",
         {"one--AaB03x\r\ntwo --AaB03x--\r\n"}},
        {"delimiter lines that go on are content",
         Part(Disposition("name=\"f\"; filename=\"f.bin\""),
              "a\r\n--AaB03xQ\r\nb\r\n--AaB03x-Q\r\nc\r\n--AaB03x\rQ\r\nd\r\n--AaB03x \tQ\r\n"
              "e\n--AaB03x\r\nf\r\n-AaB03x\r\ng\r\n--AaB03x\r") +
             Part(Disposition("name=\"v\""), "x\r\n--AaB03xQ\r\n--AaB03x-") + CloseLine,
         "f=f.bin&f_FILENAME={tmp}&v=x%0D%0A%2D%2DAaB03xQ%0D%0A%2D%2DAaB03x%2D&",
         {"a\r\n--AaB03xQ\r\nb\r\n--AaB03x-Q\r\nc\r\n--AaB03x\rQ\r\nd\r\n--AaB03x \tQ\r\n"
          "e\n--AaB03x\r\nf\r\n-AaB03x\r\ng\r\n--AaB03x\r"}},
        {"blanks after the boundary",
         "--AaB03x \t\r\n" + Disposition("name=\"a\"") + "\r\n1\r\n--AaB03x  \r\n" +
             Disposition("name=\"b\"") + "\r\n2\r\n" + CloseLine,
         "a=1&b=2&",
         {}},
        {"body ending in a delimiter without its line end",
         Part(Disposition("name=\"a\""), "1") + Part(Disposition("name=\"b\""), "2") + "--AaB03x",
         "a=1&",
         {},
         "the last part \"b\" is incomplete"},
        {"body ending inside header lines",
         Part(Disposition("name=\"a\""), "1") + "--AaB03x\r\n" + Disposition("name=\"b\""),
         "a=1&",
         {},
         "the body ends inside the header lines of a part"},
        {"folded header lines",
         "--AaB03x\r\nContent-Disposition: form-data;\r\n name=\"a\";\r\n\tfilename=\"f.txt\"\r\n"
         "Content-Type:\r\n text/plain\r\n\r\nabc\r\n" +
             CloseLine,
         "a_CONTENT_TYPE=+text/plain&a=f.txt&a_FILENAME={tmp}&",
         {"abc"}},
        {"content transfer encoding not decoded",
         Part(Disposition("name=\"a\"") + "Content-Transfer-Encoding: base64\r\n", "aGVsbG8=") +
             Part(Disposition("name=\"f\"; filename=\"q.txt\"") +
                      "Content-Transfer-Encoding: quoted-printable\r\n",
                  "caf=C3=A9=\r\n") +
             CloseLine,
         "a=aGVsbG8%3D&f=q.txt&f_FILENAME={tmp}&",
         {"caf=C3=A9=\r\n"}},
        {"parts that name no field are skipped",
         Part("Content-Disposition: form-data; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n",
              "data") +
             Part("Content-Type: text/plain\r\n", "z") +
             Part("Content-Disposition: attachment; name=\"att\"\r\n", "y") +
             Part(Disposition("name=\"\"; filename=\"e.txt\""), "w") +
             Part(Disposition("name=\"b\""), "2") + CloseLine,
         "b=2&",
         {}},
        {"boundary quoted, in any case, after another parameter",
         "\r\n" + Part(Disposition("name=\"a\""), "1") + CloseLine,
         "a=1&",
         {},
         nullptr,
         "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"AaB03x\""},
        {"boundary of 70 characters",
         "preamble\r\n--" + Boundary70 + "\r\n" + Disposition("name=\"a\"") + "\r\n1\r\n--" +
             Boundary70 + "--\r\n",
         "a=1&",
         {},
         nullptr,
         "multipart/form-data; boundary=" + Boundary70},
        {"boundary of 71 characters: the first line",
         "--" + Boundary71 + "\r\n" + Disposition("name=\"a\"") + "\r\n1\r\n--" + Boundary71 +
             "--\r\n",
         "a=1&",
         {},
         "no boundary of 1 to 70 characters",
         "multipart/form-data; boundary=" + Boundary71,
         false},
        {"boundary of 71 characters and a preamble",
         "\r\n--" + Boundary71 + "\r\n" + Disposition("name=\"a\"") + "\r\n1\r\n--" + Boundary71 +
             "--\r\n",
         "",
         {},
         "delimiter line \"\" too short, body ignored",
         "multipart/form-data; boundary=" + Boundary71,
         false},
        {"no boundary: the first line",
         Part(Disposition("name=\"a\""), "1") + CloseLine,
         "a=1&",
         {},
         "no boundary of 1 to 70 characters",
         "multipart/form-data",
         false},
        {"empty body: nothing, no log line", "", "", {}},
        {"boundary that the body does not use",
         Part(Disposition("name=\"a\""), "1") + CloseLine,
         "",
         {},
         "no delimiter line \"--AaB03y\" in the body",
         "multipart/form-data; boundary=AaB03y"},
    };
    return cases;
}

class MultipartRuleTest : public MultipartTest {
protected:
    // Reads `body`, checks what the case wants, and deletes the temporary files.
    void Check(const RuleCase& c, const std::string& body, const Feed& feed) {
        // Read does not clear the log, and Check runs several times in one test.
        FLog.clear();
        ASSERT_TRUE(Read(body, feed));
        std::string want = c.wantForm;
        std::size_t next = 0;
        // Each "{tmp}" takes the next temporary path in order. `at` moves past the inserted text
        // so the search goes on after it.
        for (std::size_t at = want.find("{tmp}"); at != std::string::npos;
             at = want.find("{tmp}", at)) {
            ASSERT_LT(next, FTempFiles.size());
            const std::string path = UrlEncode(FTempFiles[next++]);
            want.replace(at, 5, path);
            at += path.size();
        }
        EXPECT_EQ(FFormData, want);
        // No file beyond those the case expects may stay in the directory.
        EXPECT_EQ(FilesInDir(), c.wantFiles.size());
        ASSERT_EQ(FTempFiles.size(), c.wantFiles.size());
        for (std::size_t i = 0; i < FTempFiles.size(); ++i) {
            EXPECT_EQ(ReadFileText(FTempFiles[i]), c.wantFiles[i]) << i;
            DeleteFile(FTempFiles[i]);
        }
        if (c.wantLog == nullptr) {
            EXPECT_TRUE(FLog.empty()) << FLog.front();
        } else {
            ASSERT_FALSE(FLog.empty());
            EXPECT_NE(FLog.back().find(c.wantLog), std::string::npos) << FLog.back();
        }
    }
};

TEST_F(MultipartRuleTest, PartHeadersAndDelimiters) {
    for (const RuleCase& c : RuleCases()) {
        SCOPED_TRACE(c.name);
        // Once in large reads and once one byte per read, so every boundary is also met one byte
        // at a time.
        Check(c, c.body, {.readSizes = {4096}, .contentType = c.contentType});
        Check(c, c.body, {.readSizes = {1}, .contentType = c.contentType});
    }
}

// Each case again behind a preamble long enough that each byte of the case in turn is the last
// one before the ring's end, read in odd pieces: every delimiter, header line and content
// straddles the wrap at every offset.
TEST_F(MultipartRuleTest, PartHeadersAndDelimitersAtTheRingsEnd) {
    // Random filler, cut to length for each offset, forms the preamble.
    const std::string filler = RandomBytes(Ring, 17);
    for (const RuleCase& c : RuleCases()) {
        if (!c.takesPreamble) {
            continue;
        }
        SCOPED_TRACE(c.name);
        for (std::size_t last = 0; last < c.body.size(); ++last) {
            SCOPED_TRACE(last);
            // With a preamble of Ring-1-last bytes, the case's byte at index `last` lands at
            // offset Ring-1, the ring's last position. For last 0, the case's first byte is there.
            const std::size_t preamble = Ring - 1 - last;
            // The filler is followed by CR LF so that the case's first delimiter starts a line.
            const std::string body = filler.substr(0, preamble - 2) + "\r\n" + c.body;
            Check(c, body, {.readSizes = {4093, 7, 65536}, .contentType = c.contentType});
            // Stops at the first failure instead of repeating it for thousands of offsets.
            if (HasFatalFailure() || HasFailure()) {
                return;
            }
        }
    }
}

// The boundary is matched by parameter name in any case, and a quoted value is unescaped. A
// boundary inside another parameter's quoted value does not count, and only the first boundary is
// used. An empty, over-long, unterminated, control-byte or longer-named parameter gives "".
TEST(MultipartNames, BoundaryFromTheContentType) {
    struct Case {
        const char* name;
        std::string contentType;
        std::string want;
    };
    const Case cases[] = {
        {"token", "multipart/form-data; boundary=AaB03x", "AaB03x"},
        {"quoted, with a blank", "multipart/form-data; boundary=\"Aa B03x\"", "Aa B03x"},
        {"quoted with escapes", "multipart/form-data; boundary=\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"name in any case, after another parameter",
         "Multipart/Form-Data; charset=utf-8; BoUnDaRy=x", "x"},
        {"token ends at the next parameter", "multipart/form-data; boundary=x ; charset=a", "x"},
        {"inside another parameter's quoted value",
         "multipart/form-data; charset=\"a; boundary=no\"; boundary=yes", "yes"},
        {"first of two", "multipart/form-data; boundary=one; boundary=two", "one"},
        {"70 characters", "multipart/form-data; boundary=" + Boundary70, Boundary70},
        {"71 characters", "multipart/form-data; boundary=" + Boundary71, ""},
        {"71 characters quoted", "multipart/form-data; boundary=\"" + Boundary71 + "\"", ""},
        {"missing", "multipart/form-data", ""},
        {"empty", "multipart/form-data; boundary=", ""},
        {"empty quoted", "multipart/form-data; boundary=\"\"", ""},
        {"unterminated quote", "multipart/form-data; boundary=\"abc", ""},
        {"longer parameter name", "multipart/form-data; xboundary=abc", ""},
        {"control byte", "multipart/form-data; boundary=\"a\tb\"", ""},
        {"one character", "multipart/form-data; boundary=-", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MultipartBoundary(c.contentType), c.want);
    }
}

// The engine hands the request's content type to the reader: a body with a preamble is read only
// with the boundary from it (the first line would be the preamble's).
TEST(MultipartEngine, BoundaryComesFromTheRequest) {
    class TBodyEngine : public test::TTestEngine {
    public:
        std::string Body;
        // Serves Body in pieces of at most `count` bytes, returning 0 once it is used up.
        std::int32_t ReadClient(void* buffer, std::int32_t count) override {
            const std::size_t n = std::min(static_cast<std::size_t>(count), Body.size() - FAt);
            std::memcpy(buffer, Body.data() + FAt, n);
            FAt += n;
            return static_cast<std::int32_t>(n);
        }

    private:
        std::size_t FAt = 0;
    };
    TBodyEngine engine;
    engine.Body = "preamble\r\n" + Part(Disposition("name=\"a\""), "1") + CloseLine;
    engine.Variables["CONTENT TYPE"] = "multipart/form-data; boundary=AaB03x";
    engine.Variables["CONTENT LENGTH"] = std::to_string(engine.Body.size());
    std::string form;
    // The boundary must come from the CONTENT TYPE variable. Taken from the first line, it would
    // come from "preamble".
    engine.ReadMultipartForm(form);
    // Resets the thread's TempFileList so the next test starts without it.
    ThreadRequestState().TempFileList.reset();
    EXPECT_EQ(form, "a=1&");
}

TEST(MultipartNames, UploadBaseName) {
    // The base name is the text after the last '\\', '/' or drive ':', and a trailing separator
    // gives "".
    EXPECT_EQ(UploadBaseName("C:\\docs\\report.final.pdf"), "report.final.pdf");
    EXPECT_EQ(UploadBaseName("/home/u/a.txt"), "a.txt");
    EXPECT_EQ(UploadBaseName("C:a.txt"), "a.txt");
    EXPECT_EQ(UploadBaseName("dir/"), "");
    EXPECT_EQ(UploadBaseName("plain"), "plain");
}

} // namespace
} // namespace zd
