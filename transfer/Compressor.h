// The deflate stream of MODE Z downloads and listings.
//
// One DeflateStream compresses one transfer or one listing into one zlib
// stream: every call but the last ends with a sync flush, so each chunk can be
// inflated as soon as it arrives, and the call with `finish` set ends the
// stream. The stream is created lazily by the first call, with the level that
// call names, and released by the finishing call or by the destructor.
//
// Owned by the transfer operation that made it (a local object); used by one
// thread only.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <vector>

class DeflateStream {
public:
    DeflateStream();
    ~DeflateStream();
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    // The output area a chunk of `n` input bytes needs in the common case
    // (zlib's compress bound).
    static size_t OutputBound(size_t n) { return n + (n >> 12) + (n >> 14) + 11; }

    // Compresses `length` bytes of `input` into `output`, whose size on entry
    // is the output area (an empty one is sized by OutputBound) and which is
    // resized to exactly the bytes produced. The area grows whenever deflate
    // fills it, so no output is ever dropped or overwritten. Returns the
    // number of bytes produced, or a negative zlib error (the stream could
    // not be started, e.g. an invalid level, or deflate failed).
    int Compress(const void* input, size_t length, std::vector<unsigned char>& output, int level, bool finish);

    bool IsInitialized() const { return m_initialized; }

private:
    void End();

    z_stream m_stream;
    bool m_initialized = false;
};

// The inflate stream of MODE Z uploads: the client sends one zlib stream,
// which is turned back into the file's bytes as it arrives.
//
// Owned by the upload that made it; used by one thread only.
class InflateStream {
public:
    InflateStream();
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Inflates `length` bytes of `input`, appending the output to `output`
    // (cleared first). Returns the bytes produced, or a negative zlib error
    // for data that is not a valid stream. Bytes after the end of the stream
    // are ignored.
    int Decompress(const void* input, size_t length, std::vector<unsigned char>& output);
    // Whether the stream's end was seen (a complete upload has it).
    bool Finished() const { return m_finished; }

private:
    z_stream m_stream;
    bool m_initialized = false;
    bool m_finished = false;
};
