// The program's own exception: a message text and a small integer code.
//
// Codes in use are 0, 4 and 8; each throwing site documents its code. The
// exception is caught at the boundary of the operation that raised it and is
// never allowed to cross a thread. Its message is the base's error text (no
// errno value behind it).
#pragma once

#include <string>

#include "platform/BaseException.h"

class CVantrellException : public CBaseException {
public:
    CVantrellException(const char* message, int code);
    CVantrellException(const std::string& message, int code);

    const char* GetMessage() const { return what(); }
    int GetCode() const { return m_code; }

private:
    int m_code;
};
