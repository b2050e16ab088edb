#include "core/VantrellException.h"

CVantrellException::CVantrellException(const char* message, int code)
    : m_message(std::make_shared<const std::string>(message ? message : "")), m_code(code) {}

CVantrellException::CVantrellException(const std::string& message, int code)
    : m_message(std::make_shared<const std::string>(message)), m_code(code) {}
