/*
 * Wraps zlib's deflate and inflate for streamed transfers. DeflateStream starts its z_stream on
 * the first Compress call, with that call's level, and sync-flushes every chunk so the peer can
 * inflate each one as it arrives. The finishing call ends the stream and frees zlib's state, so a
 * later call would start a fresh stream. InflateStream starts on the first Decompress and drains
 * each chunk through a fixed 64 KiB area. Once it has seen the end of the stream, it returns 0 for
 * any further input.
 */
#include "transfer/Compressor.h"

#include <climits>
#include <cstring>

DeflateStream::DeflateStream() { std::memset(&m_stream, 0, sizeof(m_stream)); }

DeflateStream::~DeflateStream() { End(); }

void DeflateStream::End() {
    if (m_initialized) {
        deflateEnd(&m_stream);
        m_initialized = false;
    }
}

int DeflateStream::Compress(const void* input, size_t length, std::vector<unsigned char>& output, int level,
                            bool finish) {
    if (!m_initialized) {
        std::memset(&m_stream, 0, sizeof(m_stream));
        // Window bits 15 and memory level 8 make a zlib-wrapped stream (header and Adler-32),
        // which is what inflateInit on the other side expects.
        int rc = deflateInit2(&m_stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return rc;
        m_initialized = true;
    }

    if (output.empty()) output.resize(OutputBound(length));
    m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    m_stream.avail_in = static_cast<uInt>(length);
    const int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;

    size_t produced = 0;
    for (;;) {
        // The area doubles whenever deflate has filled it, and the next round goes on at
        // `produced`. For example, OutputBound(65536) = 65536 + 16 + 4 + 11 = 65567 bytes, which
        // becomes 131134.
        if (produced == output.size()) output.resize(output.size() * 2);
        m_stream.next_out = output.data() + produced;
        m_stream.avail_out = static_cast<uInt>(output.size() - produced);
        int rc = deflate(&m_stream, flush);
        // Counting from the end of the whole vector is right because avail_out was set to exactly
        // the space after `produced`.
        produced = output.size() - m_stream.avail_out;
        // Ending the stream here makes the next call start a fresh one. The cleared output never
        // carries a partial chunk.
        if (rc == Z_STREAM_ERROR) {
            End();
            output.clear();
            return rc;
        }
        if (rc == Z_STREAM_END) break;
        // A full area may hide more pending output: only a call that leaves
        // room proves the flush is complete (Z_BUF_ERROR: nothing to do).
        if (m_stream.avail_out != 0 && m_stream.avail_in == 0 && !finish) break;
        // With `finish` set, only Z_STREAM_END or a Z_BUF_ERROR that left room (no progress
        // possible) ends the loop.
        if (rc == Z_BUF_ERROR && m_stream.avail_out != 0) break;
    }
    output.resize(produced);
    if (finish) End();
    // The count is capped at INT_MAX because the int return keeps negative values for zlib errors.
    return produced > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(produced);
}

InflateStream::InflateStream() { std::memset(&m_stream, 0, sizeof(m_stream)); }

InflateStream::~InflateStream() {
    if (m_initialized) inflateEnd(&m_stream);
}

int InflateStream::Decompress(const void* input, size_t length, std::vector<unsigned char>& output) {
    // Clearing first makes the returned size the bytes of this call alone.
    output.clear();
    if (!m_initialized) {
        if (inflateInit(&m_stream) != Z_OK) return Z_STREAM_ERROR;
        m_initialized = true;
    }
    // After the end of the stream, any further input is dropped and 0 is returned.
    if (m_finished) return 0;
    m_stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    m_stream.avail_in = static_cast<uInt>(length);
    unsigned char area[65536];
    // Go on while input is left or the last round filled the whole area
    // (zlib may hold more output than one area takes).
    do {
        m_stream.next_out = area;
        m_stream.avail_out = sizeof(area);
        int rc = inflate(&m_stream, Z_NO_FLUSH);
        output.insert(output.end(), area, area + (sizeof(area) - m_stream.avail_out));
        if (rc == Z_STREAM_END) {
            m_finished = true;
            break;
        }
        if (rc == Z_BUF_ERROR) break;  // no progress possible: needs more input
        // Positive codes other than Z_OK and Z_STREAM_END (such as Z_NEED_DICT) become
        // Z_DATA_ERROR, so a caller only has to test for a negative result.
        if (rc != Z_OK) return rc < 0 ? rc : Z_DATA_ERROR;
    } while (m_stream.avail_in > 0 || m_stream.avail_out == 0);
    return static_cast<int>(output.size());
}
