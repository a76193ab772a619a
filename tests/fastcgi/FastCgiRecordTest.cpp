/*
 * Table-driven tests of the FastCGI record layer: a reader that turns a byte stream into records,
 * the name-value pair decoder and encoder, the record and stream encoders, and the fixed
 * eight-byte begin, end and unknown-type bodies. Expected bytes are built by hand with Header and
 * Len4, so the encoders are checked against a layout written apart from them. Most encoded output
 * is then fed back through the reader or decoder to confirm it round-trips. The reader table runs
 * each input twice, whole and one byte at a time, so record framing must not depend on how the
 * input is split.
 */
#include "fastcgi/FastCgiRecord.h"

#include "platform/SysUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zd {
namespace {

// Builds the eight-byte record header by hand: version, type, request id and content length each
// as two big-endian bytes, then padding length, then a zero reserved byte. For example, id 0x1234
// gives the bytes 0x12, 0x34.
std::string Header(std::uint8_t version, std::uint8_t type, std::uint16_t id, std::uint16_t length,
                   std::uint8_t padding) {
    std::string h;
    h.push_back(static_cast<char>(version));
    h.push_back(static_cast<char>(type));
    h.push_back(static_cast<char>(id >> 8));
    h.push_back(static_cast<char>(id & 0xff));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xff));
    h.push_back(static_cast<char>(padding));
    h.push_back('\0');
    return h;
}

// One reader scenario. WantOk is what Feed returns, and Want is the records it emits, even when it
// fails. WantBoundary says whether the reader stopped between records rather than inside one.
struct ReaderCase {
    const char* Name;
    std::string Input;
    std::vector<TFcgiRecord> Want;
    bool WantOk;
    bool WantBoundary;
};

TEST(FastCgiRecordTest, ReaderTable) {
    // 65535 is the largest value the two-byte content length can hold.
    const std::string big(65535, 'x');
    // Cut-short inputs are not errors: Feed succeeds but leaves the reader mid-record. A bad
    // version fails, yet a record completed before it is still delivered, as the last case shows.
    const ReaderCase cases[] = {
        {"empty input", "", {}, true, true},
        {"empty record", Header(1, 5, 1, 0, 0), {{5, 1, ""}}, true, true},
        {"content no padding", Header(1, 4, 1, 3, 0) + "abc", {{4, 1, "abc"}}, true, true},
        {"content with padding skipped",
         Header(1, 6, 2, 3, 5) + "abc" + std::string(5, 'P'),
         {{6, 2, "abc"}},
         true,
         true},
        {"padding without content",
         Header(1, 5, 1, 0, 7) + std::string(7, 'P'),
         {{5, 1, ""}},
         true,
         true},
        {"padding of 255",
         Header(1, 5, 1, 1, 255) + "z" + std::string(255, 'P'),
         {{5, 1, "z"}},
         true,
         true},
        {"request id big-endian", Header(1, 1, 0x1234, 0, 0), {{1, 0x1234, ""}}, true, true},
        {"largest content", Header(1, 5, 1, 65535, 0) + big, {{5, 1, big}}, true, true},
        {"two records",
         Header(1, 4, 1, 1, 0) + "a" + Header(1, 4, 1, 0, 0),
         {{4, 1, "a"}, {4, 1, ""}},
         true,
         true},
        {"header cut short", Header(1, 4, 1, 1, 0).substr(0, 7), {}, true, false},
        {"content cut short", Header(1, 4, 1, 4, 0) + "abc", {}, true, false},
        {"padding cut short", Header(1, 4, 1, 1, 2) + "a" + "P", {}, true, false},
        {"version 0", Header(0, 4, 1, 0, 0), {}, false, false},
        {"version 2", Header(2, 4, 1, 0, 0), {}, false, false},
        {"bad version after a good record",
         Header(1, 5, 1, 0, 0) + Header(2, 5, 1, 0, 0),
         {{5, 1, ""}},
         false,
         false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> got;
        EXPECT_EQ(reader.Feed(c.Input, got), c.WantOk);
        EXPECT_EQ(got, c.Want);
        EXPECT_EQ(reader.AtRecordBoundary(), c.WantBoundary);
        // The same bytes one at a time give the same records.
        TFcgiRecordReader byteReader;
        std::vector<TFcgiRecord> bytewise;
        // Single bytes check that a header, content or padding split across calls is resumed where
        // it stopped.
        for (char ch : c.Input) {
            byteReader.Feed(std::string_view(&ch, 1), bytewise);
        }
        EXPECT_EQ(bytewise, c.Want);
        // The per-call results are ignored, so the failure is read from Failed once every byte is
        // in.
        EXPECT_EQ(byteReader.Failed(), !c.WantOk);
    }
}

// Writes n as the four-byte big-endian pair length with the top bit of the first byte set. For
// example, Len4(128) gives 0x80 0x00 0x00 0x80.
std::string Len4(std::uint32_t n) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) | 0x80);
    return s;
}

// WantOk is what DecodeNameValuePairs returns. Want holds the pairs decoded before any error,
// which stay in the output.
struct PairCase {
    const char* Name;
    std::string Input;
    std::vector<TFcgiPair> Want;
    bool WantOk;
};

TEST(FastCgiRecordTest, NameValuePairTable) {
    const std::string name127(127, 'n');
    const std::string value128(128, 'v');
    // A first byte below 0x80 is a one-byte length, and one with the top bit set starts a
    // four-byte length. The last case gives two lengths of 0x7fffffff with only two bytes of data,
    // and the decoder must refuse it.
    const PairCase cases[] = {
        {"nothing", "", {}, true},
        {"one short pair", std::string("\x04\x03") + "NAMEval", {{"NAME", "val"}}, true},
        {"empty value", std::string("\x01\x00", 2) + "A", {{"A", ""}}, true},
        {"empty name and value", std::string("\x00\x00", 2), {{"", ""}}, true},
        {"127 is the last one-byte length",
         std::string("\x7f\x00", 2) + name127,
         {{name127, ""}},
         true},
        {"128 takes four bytes", "\x01" + Len4(128) + "N" + value128, {{"N", value128}}, true},
        {"four-byte form of a small length", Len4(1) + Len4(2) + "Nvv", {{"N", "vv"}}, true},
        {"two pairs",
         std::string("\x01\x01") + "AB" + "\x01\x01" + "CD",
         {{"A", "B"}, {"C", "D"}},
         true},
        {"name longer than the data", std::string("\x05\x00", 2) + "ABCD", {}, false},
        {"value longer than the data", std::string("\x01\x05") + "Avvvv", {}, false},
        {"value one past the end after a good pair",
         std::string("\x01\x01") + "AB" + "\x01\x02" + "Cd",
         {{"A", "B"}},
         false},
        {"four-byte length cut", "\x01" + Len4(128).substr(0, 3), {}, false},
        {"value length missing", "\x01", {}, false},
        {"lengths that would wrap", Len4(0x7fffffff) + Len4(0x7fffffff) + "xy", {}, false},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TFcgiPair> got;
        EXPECT_EQ(DecodeNameValuePairs(c.Input, got), c.WantOk);
        EXPECT_EQ(got, c.Want);
    }
}

// The encoder picks the form per length. The empty name costs one length byte, and a value up to
// 127 costs one more, while 128 and up cost four. So 0 encodes as 2 bytes, 127 as 2+127, and 128
// as 1+4+128 = 133.
TEST(FastCgiRecordTest, PairsWriteTheShortFormUpTo127) {
    struct {
        const char* Name;
        std::size_t Length;
        std::size_t WantEncoded;
    } cases[] = {{"0", 0, 2}, {"127", 127, 2 + 127}, {"128", 128, 5 + 128}, {"1000", 1000, 1005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string out;
        AppendNameValuePair(out, "", std::string(c.Length, 'v'));
        EXPECT_EQ(out.size(), c.WantEncoded);
        std::vector<TFcgiPair> back;
        ASSERT_TRUE(DecodeNameValuePairs(out, back));
        ASSERT_EQ(back.size(), 1U);
        EXPECT_EQ(back[0].second.size(), c.Length);
    }
}

// Padding rounds content up to a multiple of eight: 9 bytes need 7, and 65535 needs 1, so that
// record totals 8+65536 bytes. 65536 bytes do not fit the two-byte length, so encoding them must
// throw.
TEST(FastCgiRecordTest, EncodeRecordPadsToEightAndRefusesOversize) {
    struct {
        const char* Name;
        std::size_t Length;
        std::size_t WantPadding;
    } cases[] = {{"0", 0, 0}, {"1", 1, 7}, {"7", 7, 1},
                 {"8", 8, 0}, {"9", 9, 7}, {"65535", 65535, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string content(c.Length, 'c');
        const std::string bytes = EncodeRecord(FcgiStdout, 1, content);
        EXPECT_EQ(bytes.size(), FcgiHeaderSize + c.Length + c.WantPadding);
        EXPECT_EQ(bytes.substr(0, FcgiHeaderSize),
                  Header(1, FcgiStdout, 1, static_cast<std::uint16_t>(c.Length),
                         static_cast<std::uint8_t>(c.WantPadding)));
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> got;
        ASSERT_TRUE(reader.Feed(bytes, got));
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].Content, content);
        // The boundary holds only if the padding was consumed along with the content.
        EXPECT_TRUE(reader.AtRecordBoundary());
    }
    EXPECT_THROW(EncodeRecord(FcgiStdout, 1, std::string(65536, 'c')), Exception);
}

// AppendStreamRecords cuts data into records of at most 65535 bytes and writes no record for empty
// data. For example, 2*65535+10 bytes yield pieces of 65535, 65535 and 10.
TEST(FastCgiRecordTest, StreamsSplitAtTheLargestContent) {
    struct {
        const char* Name;
        std::size_t Length;
        std::vector<std::size_t> WantPieces;
    } cases[] = {{"empty", 0, {}},
                 {"one byte", 1, {1}},
                 {"exactly one record", 65535, {65535}},
                 {"one byte more", 65536, {65535, 1}},
                 {"three records", 2 * 65535 + 10, {65535, 65535, 10}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string data(c.Length, 'd');
        // A pattern repeating every 251 bytes, so a piece that was shifted or reordered would not
        // join back into the same data.
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i % 251);
        }
        std::string out;
        AppendStreamRecords(out, FcgiStdout, 7, data);
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> got;
        ASSERT_TRUE(reader.Feed(out, got));
        std::vector<std::size_t> pieces;
        std::string joined;
        for (const TFcgiRecord& r : got) {
            EXPECT_EQ(r.Type, FcgiStdout);
            EXPECT_EQ(r.RequestId, 7);
            pieces.push_back(r.Content.size());
            joined += r.Content;
        }
        EXPECT_EQ(pieces, c.WantPieces);
        EXPECT_EQ(joined, data);
    }
}

TEST(FastCgiRecordTest, FixedBodies) {
    TFcgiBeginRequest begin;
    ASSERT_TRUE(DecodeBeginRequest(EncodeBeginRequestBody(FcgiResponder, FcgiKeepConn), begin));
    EXPECT_EQ(begin.Role, FcgiResponder);
    EXPECT_TRUE(begin.KeepConn());
    // The role is read big-endian from the first two bytes and the flags from the third. 0xfe has
    // bit 0 clear, so KeepConn is false even though every other bit is set.
    ASSERT_TRUE(DecodeBeginRequest(std::string("\x01\x02\xfe\0\0\0\0\0", 8), begin));
    EXPECT_EQ(begin.Role, 0x0102);
    EXPECT_FALSE(begin.KeepConn()); // only bit 0 is the flag
    // A body shorter than eight bytes is refused.
    EXPECT_FALSE(DecodeBeginRequest(std::string(7, '\0'), begin));

    // The end body is the four-byte big-endian app status, one protocol-status byte (1 here) and
    // three zero bytes.
    const std::string end = EncodeEndRequestBody(0x01020304, TFcgiProtocolStatus::CantMpxConn);
    EXPECT_EQ(end, std::string("\x01\x02\x03\x04\x01\0\0\0", 8));
    TFcgiEndRequest decoded;
    ASSERT_TRUE(DecodeEndRequest(end, decoded));
    EXPECT_EQ(decoded.AppStatus, 0x01020304U);
    EXPECT_EQ(decoded.ProtocolStatus, TFcgiProtocolStatus::CantMpxConn);
    EXPECT_FALSE(DecodeEndRequest(end.substr(0, 7), decoded));

    // The unknown-type body is the type byte followed by seven zeros; 42 is 0x2a.
    EXPECT_EQ(EncodeUnknownTypeBody(42), std::string("\x2a\0\0\0\0\0\0\0", 8));
}

} // namespace
} // namespace zd
