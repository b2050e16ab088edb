/*
 * Both constructors pass the text and 0 to the base and keep the code; a null C string becomes
 * empty.
 */
#include "core/VantrellException.h"

CVantrellException::CVantrellException(const char* message, int code)
    : CBaseException(message ? message : "", 0), m_code(code) {}

CVantrellException::CVantrellException(const std::string& message, int code)
    : CBaseException(message, 0), m_code(code) {}
