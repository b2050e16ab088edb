// The program's own exception: a message text and a small integer code.
//
// Codes in use are 0, 4 and 8; each throwing site documents its code. The
// exception is caught at the boundary of the operation that raised it and is
// never allowed to cross a thread.
#pragma once

#include <exception>
#include <memory>
#include <string>

class CVantrellException : public std::exception {
public:
    CVantrellException(const char* message, int code);
    CVantrellException(const std::string& message, int code);

    // Copies share the text (the text is immutable once thrown).
    CVantrellException(const CVantrellException&) = default;
    CVantrellException& operator=(const CVantrellException&) = default;

    const char* GetMessage() const { return m_message->c_str(); }
    int GetCode() const { return m_code; }
    const char* what() const noexcept override { return m_message->c_str(); }

private:
    std::shared_ptr<const std::string> m_message;
    int m_code;
};
