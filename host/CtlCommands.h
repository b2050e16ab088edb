// The pieces vantrellctl's commands share. Internal to the Ctl*.cpp files.
//
// A command gets the remaining arguments and a context; it throws CCtlError
// for anything that goes wrong, and RunCtl turns that into a message and an
// exit status. Single-threaded.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/InstanceLock.h"

// Output documents keep their fields in the order they are written.
using CtlJson = nlohmann::ordered_json;

class CCtlError : public std::runtime_error {
public:
    CCtlError(const std::string& message, int status) : std::runtime_error(message), m_status(status) {}
    int Status() const { return m_status; }

private:
    int m_status;
};

// A usage error (status 2).
[[noreturn]] void ThrowUsage(const std::string& message);
// A refused or failed command (status 1).
[[noreturn]] void ThrowFailure(const std::string& message);
// The account, directory or entry named does not exist (status 3).
[[noreturn]] void ThrowNotFound(const std::string& message);

class CCtlContext {
public:
    CCtlContext(std::string folder, std::istream& in, std::ostream& out, std::ostream& err)
        : m_folder(std::move(folder)), m_in(in), m_out(out), m_err(err) {}

    const std::string& Folder() const { return m_folder; }
    std::ostream& Out() { return m_out; }
    std::ostream& Err() { return m_err; }

    // Whether the output is to be one JSON document (--json).
    bool Json() const { return m_json; }
    void SetJson(bool json) { m_json = json; }
    // Writes `document` on the output, indented, with a final newline. Bytes
    // that are no UTF-8 (a name from an old file) become U+FFFD.
    void PrintJson(const CtlJson& document);

    // Takes the program folder's lock for the rest of the command; throws when
    // the server holds it.
    void BeginChange();
    // `value`, or the first line of standard input when `value` is "-".
    std::string ReadSecret(const std::string& value, const char* what);

private:
    std::string m_folder;
    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    std::optional<CInstanceLock> m_lock;
    bool m_json = false;
};

// A time as "2026-12-14T01:23:45Z".
std::string IsoTime(int64_t seconds);

// Argument helpers: the remaining arguments, consumed from the front.
class CArgs {
public:
    CArgs(std::vector<std::string> args, std::string command) : m_args(std::move(args)), m_command(std::move(command)) {}
    bool Empty() const { return m_next >= m_args.size(); }
    // The next argument; a usage error naming `what` when there is none.
    std::string Take(const char* what);
    // The next argument when there is one.
    std::optional<std::string> TakeOptional();
    const std::string& Peek() const { return m_args[m_next]; }
    // A usage error when arguments are left over.
    void ExpectEnd();
    const std::string& Command() const { return m_command; }

private:
    std::vector<std::string> m_args;
    size_t m_next = 0;
    std::string m_command;
};

// A signed 32-bit number in decimal (or 0x hexadecimal); false for anything
// else.
bool ParseInt32(const std::string& text, int32_t& value);

int CtlSetting(CArgs& args, CCtlContext& context);
int CtlInterface(CArgs& args, CCtlContext& context);
int CtlUser(CArgs& args, CCtlContext& context);
int CtlRoot(CArgs& args, CCtlContext& context);
int CtlBlock(CArgs& args, CCtlContext& context);
int CtlCert(CArgs& args, CCtlContext& context);
int CtlStats(CArgs& args, CCtlContext& context);
int CtlAdmin(CArgs& args, CCtlContext& context);
int CtlStatus(CArgs& args, CCtlContext& context);
// The words shell completion offers (vantrellctl --complete WHAT ...): one a
// line, nothing when the program folder cannot be read.
int CtlComplete(CArgs& args, CCtlContext& context);
