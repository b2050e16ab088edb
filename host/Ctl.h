// vantrellctl: the administration command line.
//
// It edits the stores the server keeps in its program folder (settings,
// accounts, block list, certificate) through the server's own classes, while
// the server is stopped: the daemon writes its accounts, block list and
// interfaces back when it stops and would overwrite changes made under it.
// Every change therefore takes the program folder's instance lock first and is
// refused while the daemon holds it; reading works at any time.
//
// RunCtl runs one command line on the calling thread and keeps no state
// between calls (the account and block lists it loads are its own, not the
// process-wide ones). It sets VANTRELL_HOME when --home is given, because the
// settings store finds its file through it.
//
// The list, show and get commands and "status" print one JSON document on
// standard output with --json (before the command or among its arguments);
// errors stay text on standard error. Secrets never appear in either form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Exit statuses (the manual page lists them; scripts rely on them).
enum : int {
    CTL_OK = 0,
    CTL_FAILED = 1,     // refused or failed; nothing was changed
    CTL_USAGE = 2,      // the command line itself is wrong
    CTL_NOT_FOUND = 3,  // the account, directory or block entry named does not exist
    CTL_NOT_RUNNING = 3,  // "status": no server holds the program folder
};

// Runs the command in `args` (the program name left out). `in` supplies
// passwords given as "-"; results go to `out`, errors to `err`.
int RunCtl(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The help text.
std::string CtlUsage();

// The commands and their subcommands, as the help text lists them, and which
// of them print JSON with --json (the subcommand "" stands for a command
// without subcommands). Shell completion and the manual page follow this.
struct CCtlCommandInfo {
    const char* name;
    std::vector<const char*> subcommands;
    std::vector<const char*> json;
};
const std::vector<CCtlCommandInfo>& CtlCommands();

// Sends the server classes' warnings and errors to stderr (the command line has
// no log files of its own).
void ConfigureCtlLogging();

// Permission letters of a virtual directory: D download, U upload, R rename,
// X delete, C create directories, S show hidden, in either case; "-" is none.
// False for any other letter or an empty text.
bool ParsePermissionLetters(const std::string& letters, uint32_t& permissions);
// The letters of a mask in the order DURXCS ("-" when none is set); bits
// without a letter are not shown.
std::string FormatPermissionLetters(uint32_t permissions);

// The address in the form the socket layer writes it (dotted IPv4 or
// compressed IPv6); false when `text` is no IP address.
bool CanonicalAddress(const std::string& text, std::string& canonical);
