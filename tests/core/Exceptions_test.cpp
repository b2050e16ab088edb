// Every exception class of the server shares CBaseException: caught as the
// base (or as std::exception) each one still carries its errno value and
// the text that describes it, and keeps what its own class carries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "core/VantrellException.h"
#include "net/BlockingSocket.h"
#include "net/WinsockBase.h"
#include "transfer/FileWrapper.h"
#include "transfer/TransferRecord.h"

namespace {

// One row per class: how to throw it and the errno value and text a catch must find.
struct ExceptionCase {
    const char* name;
    std::function<void()> raise;
    int error;         // the errno value carried
    std::string text;  // the text carried
};

// Each case is thrown twice: once caught as CBaseException to check errno, text and a copy, and
// once as std::exception to check what().
TEST(BaseException, EveryClassCarriesItsErrnoAndTextThroughTheBase) {
    const std::string reset = std::strerror(ECONNRESET);
    // A CTransferFailure given an errno carries that errno's system text instead of its own
    // message, while one with 0 keeps its message; CFileWrapperException with 0 carries a fixed
    // short-write text.
    const ExceptionCase cases[] = {
        {"CBaseException", [] { throw CBaseException(EACCES); }, EACCES, std::strerror(EACCES)},
        {"CBaseException with a text", [] { throw CBaseException("Settings store is damaged", EIO); }, EIO,
         "Settings store is damaged"},
        {"CWinsockBaseException", [] { throw CWinsockBaseException(ECONNRESET); }, ECONNRESET, reset},
        {"CBlockingSocketException", [] { throw CBlockingSocketException(ETIMEDOUT); }, ETIMEDOUT,
         std::strerror(ETIMEDOUT)},
        {"CFileWrapperException", [] { throw CFileWrapperException(ENOSPC); }, ENOSPC, std::strerror(ENOSPC)},
        {"CFileWrapperException of a short write", [] { throw CFileWrapperException(0); }, 0,
         "Fewer bytes were written than requested"},
        {"CTransferFailure", [] { throw CTransferFailure("File transfer cancelled", TransferEnd::Cancelled); }, 0,
         "File transfer cancelled"},
        {"CTransferFailure of a system call",
         [] { throw CTransferFailure("VantrellTransmitFile failed", TransferEnd::ConnectionLost, ECONNRESET); },
         ECONNRESET, reset},
        {"CVantrellException", [] { throw CVantrellException("Max connections on interface - connection closed", 8); },
         0, "Max connections on interface - connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        try {
            c.raise();
        } catch (const CBaseException& e) {
            caught = true;
            EXPECT_EQ(e.GetErrno(), c.error);
            EXPECT_EQ(e.GetErrorText(), c.text);
            // what() gives the same text as GetErrorText.
            EXPECT_STREQ(e.what(), c.text.c_str());
            // A copy (as a catch by value makes) keeps both.
            const CBaseException copy = e;
            EXPECT_EQ(copy.GetErrno(), c.error);
            EXPECT_EQ(copy.GetErrorText(), c.text);
        }
        EXPECT_TRUE(caught);
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text.c_str()) << "what() of a handler that knows only std::exception";
        }
    }
}

TEST(BaseException, EachClassKeepsWhatItCarries) {
    try {
        throw CVantrellException("Unable to find interface for connection", 4);
    } catch (const CVantrellException& e) {
        EXPECT_STREQ(e.GetMessage(), "Unable to find interface for connection");
        EXPECT_EQ(e.GetCode(), 4);
    }
    // A null message gives an empty text.
    EXPECT_EQ(CVantrellException(static_cast<const char*>(nullptr), 0).GetErrorText(), "");
    EXPECT_EQ(CWinsockBaseException(EPIPE).GetError(), EPIPE);
    EXPECT_EQ(CBlockingSocketException(EPIPE).GetError(), EPIPE);
    // The cast is needed because CFileWrapperException::GetError returns an unsigned 32-bit value.
    EXPECT_EQ(CFileWrapperException(EROFS).GetError(), static_cast<uint32_t>(EROFS));
    EXPECT_EQ(CTransferFailure("Invalid compressed data received", TransferEnd::CompressionError).GetEnd(),
              TransferEnd::CompressionError);
}

TEST(BaseException, TextCopiedIntoABufferIsCutAndTerminated) {
    const CBaseException e(ECONNRESET);
    const std::string text = std::strerror(ECONNRESET);
    // The sizes cover only a terminator (1), a cut (8), the text minus its last character (its
    // length), the whole text (its length plus 1) and ample room (128); the 130-byte buffer keeps
    // buffer[size] in bounds for each.
    for (size_t size : {size_t{1}, size_t{8}, text.size(), text.size() + 1, size_t{128}}) {
        SCOPED_TRACE(size);
        char buffer[130];
        std::memset(buffer, 'x', sizeof(buffer));
        e.GetErrorText(buffer, size);
        // At most size - 1 characters are copied, then a terminator; with size 8 that is the first
        // 7 characters.
        EXPECT_EQ(std::string(buffer), text.substr(0, size - 1));
        EXPECT_EQ(buffer[size], 'x') << "nothing written past the given size";
    }
    char untouched = 'x';
    // A size of 0 writes nothing at all, not even a terminator.
    e.GetErrorText(&untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
