/*
 * Exceptions carry a shared, unchangeable error text, taken from an errno value's system
 * description or given directly, along with the errno value.
 */
#include "platform/BaseException.h"

#include <algorithm>
#include <cstring>

#include "platform/Paths.h"

CBaseException::CBaseException(int error)
    : m_text(std::make_shared<const std::string>(platform::ErrorText(error))), m_errno(error) {}

CBaseException::CBaseException(const std::string& text, int error)
    : m_text(std::make_shared<const std::string>(text)), m_errno(error) {}

void CBaseException::GetErrorText(char* buffer, size_t size) const {
    if (!buffer || size == 0) return;
    // Zeroing first and copying at most size-1 bytes keeps the result terminated; with size 4,
    // "abcdef" becomes "abc".
    std::memset(buffer, 0, size);
    std::memcpy(buffer, m_text->data(), std::min(size - 1, m_text->size()));
}
