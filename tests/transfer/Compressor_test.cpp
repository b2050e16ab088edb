// The MODE Z deflate stream: chunks flushed to byte boundaries, one stream
// per transfer ended by the finishing call, no output lost when a chunk
// compresses to more than its area, and a refused level.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "transfer/Compressor.h"
#include "transfer/TransferTestSupport.h"

using namespace transfertest;

namespace {

// Copies the produced bytes into a string so they can be compared with text or fed to the
// inflater.
std::string AsText(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Inflates with sync flushes, one piece at a time, the way a client reads a
// MODE Z data connection.
class CIncrementalInflater {
public:
    CIncrementalInflater() { inflateInit(&m_stream); }
    ~CIncrementalInflater() { inflateEnd(&m_stream); }
    CIncrementalInflater(const CIncrementalInflater&) = delete;
    CIncrementalInflater& operator=(const CIncrementalInflater&) = delete;

    // Inflates one piece and returns everything it yields, with rc set to the last inflate code.
    // The loop goes on while inflate succeeds and either input remains or the buffer came back
    // full, because a full buffer may mean more output is still waiting.
    std::string Feed(const std::string& piece, int* rc) {
        std::string out;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        m_stream.avail_in = static_cast<uInt>(piece.size());
        char buffer[16384];
        do {
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer);
            m_stream.avail_out = sizeof(buffer);
            *rc = inflate(&m_stream, Z_SYNC_FLUSH);
            out.append(buffer, sizeof(buffer) - m_stream.avail_out);
        } while (*rc == Z_OK && (m_stream.avail_in > 0 || m_stream.avail_out == 0));
        return out;
    }

private:
    z_stream m_stream{};
};

}  // namespace

TEST(Compressor, EveryChunkInflatesOnArrivalAndTheLastEndsTheStream) {
    DeflateStream stream;
    CIncrementalInflater client;
    std::vector<unsigned char> output;
    // The empty chunk checks that an empty flush still decodes to nothing. The 70000 random bytes
    // need more than one 16384-byte inflate buffer, which exercises the loop in Feed.
    const std::vector<std::string> chunks = {std::string(5000, 'a'), "hello, world\r\n", "", RandomBytes(70000)};
    for (const auto& chunk : chunks) {
        int n = stream.Compress(chunk.data(), chunk.size(), output, 8, false);
        ASSERT_GE(n, 0);
        // The returned count equals output's size, so each call leaves output holding just that
        // chunk's compressed bytes.
        EXPECT_EQ(static_cast<size_t>(n), output.size());
        EXPECT_TRUE(stream.IsInitialized());
        int rc = Z_OK;
        EXPECT_EQ(client.Feed(AsText(output), &rc), chunk) << "a sync-flushed chunk is complete on arrival";
        // Z_BUF_ERROR here only means inflate could make no further progress with what it had, not
        // that the data is bad.
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    }
    // A finishing call with no data still emits the closing block and checksum, so n is positive.
    int n = stream.Compress(nullptr, 0, output, 8, true);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(stream.IsInitialized()) << "the finishing call ends the stream";
    int rc = Z_OK;
    EXPECT_EQ(client.Feed(AsText(output), &rc), "");
    EXPECT_EQ(rc, Z_STREAM_END);

    // A further call starts a new stream (with its zlib header).
    ASSERT_GT(stream.Compress("x", 1, output, 8, true), 0);
    bool complete = false;
    EXPECT_EQ(Inflate(AsText(output), &complete), "x");
    EXPECT_TRUE(complete);
}

TEST(Compressor, IncompressibleDataLargerThanTheAreaLosesNothing) {
    // Random bytes grow under deflate; an area smaller than the result must
    // be grown rather than overwritten.
    const std::string data = RandomBytes(1 << 20, 11);
    // Areas of 0 and 16 bytes are far below what a 300000-byte chunk needs, and OutputBound(4096)
    // is sized for only 4096 input bytes, so every call must grow the area.
    for (size_t initialArea : {size_t{0}, size_t{16}, DeflateStream::OutputBound(4096)}) {
        DeflateStream stream;
        std::string compressed;
        std::vector<unsigned char> output(initialArea);
        // The 1048576 bytes go in as chunks of 300000, 300000, 300000 and 148576.
        for (size_t offset = 0; offset < data.size(); offset += 300000) {
            size_t length = std::min<size_t>(300000, data.size() - offset);
            // Compress leaves output at its produced size, so each call starts again from the
            // tested area.
            output.resize(initialArea);
            ASSERT_GE(stream.Compress(data.data() + offset, length, output, 9, false), 0);
            compressed += AsText(output);
        }
        output.resize(initialArea);
        ASSERT_GE(stream.Compress(nullptr, 0, output, 9, true), 0);
        compressed += AsText(output);
        EXPECT_GT(compressed.size(), data.size()) << "random data does not shrink";
        bool complete = false;
        EXPECT_EQ(Inflate(compressed, &complete), data) << "area " << initialArea;
        EXPECT_TRUE(complete);
    }
}

TEST(Compressor, LevelsTradeSizeAndAnInvalidLevelIsRefused) {
    const std::string text = [] {
        std::string t;
        // Lines repeat with i % 37, so the 2000 lines hold only 37 different texts.
        for (int i = 0; i < 2000; ++i) t += "line " + std::to_string(i % 37) + " of a listing\r\n";
        return t;
    }();
    std::vector<unsigned char> output;
    size_t stored = 0, best = 0;
    {
        DeflateStream stream;
        ASSERT_GT(stream.Compress(text.data(), text.size(), output, 0, true), 0);
        stored = output.size();
        EXPECT_EQ(Inflate(AsText(output)), text);
    }
    {
        DeflateStream stream;
        ASSERT_GT(stream.Compress(text.data(), text.size(), output, 9, true), 0);
        best = output.size();
        EXPECT_EQ(Inflate(AsText(output)), text);
    }
    // Stored blocks add headers and a checksum to the raw bytes, so level 0 output exceeds the
    // input.
    EXPECT_GT(stored, text.size()) << "level 0 stores";
    EXPECT_LT(best * 5, text.size()) << "level 9 compresses repetitive text";

    DeflateStream stream;
    // 42 is not a level zlib accepts. The refusal leaves no stream set up.
    EXPECT_EQ(stream.Compress(text.data(), text.size(), output, 42, false), Z_STREAM_ERROR);
    EXPECT_FALSE(stream.IsInitialized());
}

TEST(Compressor, AnEmptyFinishedStreamIsValid) {
    DeflateStream stream;
    std::vector<unsigned char> output;
    // Even with no data, a finished stream has a header, a final block and a checksum.
    ASSERT_GT(stream.Compress(nullptr, 0, output, 8, true), 0);
    bool complete = false;
    EXPECT_EQ(Inflate(AsText(output), &complete), "");
    EXPECT_TRUE(complete);
}
