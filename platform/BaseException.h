// The one base of the server's exceptions.
//
// Every exception the server throws on purpose (CVantrellException, the
// socket, TLS and file exceptions, a transfer's own failures) derives from
// CBaseException, which carries the errno value behind the failure (0 when
// there is none) and the text that describes it: the system's message for
// the errno value, or the thrower's own text. A catch site that only logs
// and gives up catches CBaseException and logs GetErrorText(); one that must
// tell failures apart catches the derived classes. Copies share the text, so
// copying an exception never allocates or throws.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

class CBaseException : public std::exception {
public:
    // An operating-system failure: the text is the system's message for
    // `error` (an errno value).
    explicit CBaseException(int error);
    // A failure described by `text`, with the errno value behind it (0 when
    // none).
    CBaseException(const std::string& text, int error);

    // The errno value; 0 when the failure is not the system's.
    int GetErrno() const { return m_errno; }
    const std::string& GetErrorText() const { return *m_text; }
    // Copies the text into a zero-filled buffer, at most size - 1
    // characters (nothing when size is 0).
    void GetErrorText(char* buffer, size_t size) const;
    const char* what() const noexcept override { return m_text->c_str(); }

private:
    std::shared_ptr<const std::string> m_text;
    int m_errno;
};
