/*
 * Runs one vantrellctl command line. RunCtl first reads the global options (--home, --json, help)
 * and picks a handler by command name. It then takes --json out of the arguments of subcommands
 * that print JSON, resolves and checks the program folder, and calls the handler with a CArgs over
 * the remaining words and a CCtlContext over the folder and streams. Handlers and the helpers here
 * report every refusal by throwing CCtlError with an exit status, which RunCtl's catch turns into
 * a message on `err` and its return value. A change goes through CCtlContext::BeginChange, which
 * takes the folder's instance lock once per context.
 */
#include "host/Ctl.h"

#include <arpa/inet.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <istream>
#include <ostream>
#include <sstream>

#include "host/CtlCommands.h"
#include "host/LogSetup.h"
#include "net/IPAddress.h"
#include "platform/Paths.h"
#include "platform/Time.h"

// --- shared pieces ----------------------------------------------------------------

void ThrowUsage(const std::string& message) { throw CCtlError(message, CTL_USAGE); }
// Each helper throws a CCtlError carrying the exit status RunCtl returns; RunCtl prints the
// message, and adds the --help hint only for CTL_USAGE.
void ThrowFailure(const std::string& message) { throw CCtlError(message, CTL_FAILED); }
void ThrowNotFound(const std::string& message) { throw CCtlError(message, CTL_NOT_FOUND); }

// Indents by two spaces and keeps non-ASCII characters as they are; invalid UTF-8 in a value is
// replaced instead of raising an error, so an account name with bad bytes still prints.
void CCtlContext::PrintJson(const CtlJson& document) {
    m_out << document.dump(2, ' ', false, CtlJson::error_handler_t::replace) << "\n";
}

std::string IsoTime(int64_t seconds) { return platform::IsoUtcTime(seconds); }

// Calling it again in the same context returns at once, because the lock is already held, so a
// handler may call it more than once. On failure the lock object is dropped before throwing, so
// the context never keeps a lock it did not get. LastError tells the cases apart: a non-zero error
// means the lock file itself could not be opened; zero means another process holds the lock, which
// is taken to be the running server.
void CCtlContext::BeginChange() {
    if (m_lock) return;
    m_lock.emplace(m_folder);
    if (m_lock->Acquire()) return;
    const int error = m_lock->LastError();
    m_lock.reset();
    if (error != 0) ThrowFailure("cannot open the lock file in " + m_folder + ": " + platform::ErrorText(error));
    ThrowFailure("the server is running with the program folder " + m_folder +
                 "; stop it before changing anything (it saves its own state when it stops and would overwrite "
                 "the change). Reading works while it runs.");
}

// Any value other than "-" is returned unchanged, so a literal password of "-" cannot be given on
// the command line. An empty line yields an empty string; callers that need a non-empty secret
// check for that themselves.
std::string CCtlContext::ReadSecret(const std::string& value, const char* what) {
    if (value != "-") return value;
    std::string line;
    // Typed at a terminal, the password must not appear on the screen.
    struct termios saved;
    // Echo is turned off only when reading std::cin itself from a terminal whose settings could be
    // read; piped input and test streams are read as they are.
    const bool terminal = &m_in == &std::cin && ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        // TCSAFLUSH also discards anything typed before the prompt. The prompt goes to the error
        // stream, so the standard output stays clean for scripts.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        m_err << what << ": " << std::flush;
    }
    const bool got = static_cast<bool>(std::getline(m_in, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        m_err << "\n";
    }
    // End of input before any line, such as an empty pipe, is a usage error (status 2).
    if (!got) ThrowUsage(std::string("no ") + what + " on standard input");
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// The message names the top-level command, so a missing name after "user add" reads "user: missing
// user name".
std::string CArgs::Take(const char* what) {
    if (Empty()) ThrowUsage(m_command + ": missing " + what);
    return m_args[m_next++];
}

// Returns nullopt at the end instead of throwing, which lets option loops use it as their
// condition.
std::optional<std::string> CArgs::TakeOptional() {
    if (Empty()) return std::nullopt;
    return m_args[m_next++];
}

// Reports only the first leftover argument.
void CArgs::ExpectEnd() {
    if (!Empty()) ThrowUsage(m_command + ": unexpected argument '" + m_args[m_next] + "'");
}

// Accepts decimal with an optional '-', or hex after "0x"/"0X". Trailing characters, overflow, an
// empty text and a leading blank or '+' are all refused, and `value` is left unchanged on refusal.
bool ParseInt32(const std::string& text, int32_t& value) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    // strtoll sets errno only on a range error, so it must be cleared first or an earlier error
    // would refuse a valid number.
    errno = 0;
    // "0x" alone is not taken as hex (size > 2); base 10 then stops at the 'x' and the check below
    // refuses it. "-0x10" also goes the decimal way and is refused the same way.
    long long parsed = std::strtoll(begin, &end, hex ? 16 : 10);
    if (errno != 0 || end == begin || *end != '\0') return false;
    // strtoll itself skips leading blanks and accepts '+', so " 5" and "+5" are refused here
    // instead.
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '+') return false;
    if (hex) {
        // 0x80000000 to 0xFFFFFFFF are the negative numbers, as stored.
        if (parsed < 0 || parsed > 0xFFFFFFFFLL) return false;
        // Example: "0xFFFFFFFF" parses as 4294967295, becomes 0xFFFFFFFF as uint32_t and -1 as
        // int32_t; "0x100000000" is refused above.
        value = static_cast<int32_t>(static_cast<uint32_t>(parsed));
        return true;
    }
    if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

// Letters are ORed together, so duplicates are harmless and the order does not matter; for example
// "durS" gives 0x01|0x02|0x04|0x80 = 0x87. A single unknown character refuses the whole text and
// leaves `permissions` unchanged. "-" counts only on its own, so "D-" is refused.
bool ParsePermissionLetters(const std::string& letters, uint32_t& permissions) {
    if (letters == "-") {
        permissions = 0;
        return true;
    }
    if (letters.empty()) return false;
    uint32_t mask = 0;
    for (char c : letters) {
        switch (c) {
        case 'D': case 'd': mask |= 0x01; break;
        case 'U': case 'u': mask |= 0x02; break;
        case 'R': case 'r': mask |= 0x04; break;
        case 'X': case 'x': mask |= 0x08; break;
        case 'C': case 'c': mask |= 0x10; break;
        case 'S': case 's': mask |= 0x80; break;
        default: return false;
        }
    }
    permissions = mask;
    return true;
}

// The table fixes the output order, so 0x87 prints "DURS" whatever order the letters were given
// in. Bits 0x20 and 0x40 have no letter and are dropped.
std::string FormatPermissionLetters(uint32_t permissions) {
    static const struct {
        uint32_t bit;
        char letter;
    } kLetters[] = {{0x01, 'D'}, {0x02, 'U'}, {0x04, 'R'}, {0x08, 'X'}, {0x10, 'C'}, {0x80, 'S'}};
    std::string text;
    for (const auto& entry : kLetters)
        if (permissions & entry.bit) text += entry.letter;
    return text.empty() ? "-" : text;
}

bool CanonicalAddress(const std::string& text, std::string& canonical) {
    return CIPAddress::CanonicalText(text, canonical);
}

// --- entry ---------------------------------------------------------------------------

const std::vector<CCtlCommandInfo>& CtlCommands() {
    // Built once, on first call. The json list names the subcommands that accept --json; "" is
    // status's entry for a command without subcommands. root, cert and admin have empty lists and
    // never print JSON.
    static const std::vector<CCtlCommandInfo> commands = {
        {"setting", {"get", "set", "list"}, {"get", "list"}},
        {"interface", {"add", "remove", "list"}, {"list"}},
        {"user", {"add", "delete", "show", "list", "passwd", "rename"}, {"show", "list"}},
        {"root", {"add", "remove"}, {}},
        {"block", {"add", "remove", "list", "mode"}, {"list"}},
        {"cert", {"create"}, {}},
        {"stats", {"report", "show"}, {"show"}},
        {"admin", {"password", "enable", "disable"}, {}},
        {"status", {}, {""}},
    };
    return commands;
}

std::string CtlUsage() {
    // The packaged folder is mentioned in the help only when the platform reports one.
    const std::string packaged = platform::GetPackagedProgramFolder();
    return "Usage: vantrellctl [--home DIR] [--json] COMMAND ...\n"
           "\n"
           "Edits the stores of a Vantrell FTP Server program folder ($VANTRELL_HOME, or --home DIR" +
           (packaged.empty() ? std::string() : "; else " + packaged) + ").\n"
           "Changes are refused while the server runs with that folder; reading always works.\n"
           "\n"
           "  setting get <Key> <Name>          Key: Settings, Default, UI or an interface address\n"
           "  setting set <Key> <Name> <value>  numbers in decimal or 0x hex; in texts \\r \\n \\t \\\\ are escapes\n"
           "  setting list [<Key>]\n"
           "  interface add|remove <address>    interfaces added by hand\n"
           "  interface list\n"
           "  user add <name> (--password <p> | --anonymous) [--max-logins <n>] [--simple] [--disabled]\n"
           "  user delete <name> | user show <name> | user list\n"
           "  user passwd <name> <password>\n"
           "  user rename <old> <new>\n"
           "  root add <user> <name> <path> <letters>   letters from DURXCS: D download, U upload,\n"
           "                                            R rename, X delete, C create directories,\n"
           "                                            S show hidden; \"-\" for none\n"
           "  root remove <user> <name>\n"
           "  block add <from> [<to>] | block remove <from> [<to>] | block list\n"
           "  block mode deny|allow\n"
           "  cert create [--cn <name>] [--org <o>] [--unit <u>] [--city <l>] [--state <st>]\n"
           "              [--country <c>] [--email <e>] [--force]\n"
           "  stats report                      writes the statistics report and prints its path\n"
           "  stats show                        the totals of the statistics file\n"
           "  admin password <password>         the remote administration password (stored as its digest)\n"
           "  admin enable | admin disable      switches the remote administration service (AllowSOAPAccess)\n"
           "  status                            whether a server holds the program folder: its process id,\n"
           "                                    start time and listening ports\n"
           "\n"
           "--json (before the command or after it) makes setting get, setting list, interface list,\n"
           "user show, user list, block list, stats show and status print one JSON document.\n"
           "\n"
           "A password given on the command line can be seen by other local users in the process\n"
           "list: give \"-\" instead (--password -, user passwd <name> -, setting set Settings\n"
           "SOAPPassword -, admin password -) and type it, or pipe it, on standard input.\n"
           "\n"
           "Exit status: 0 done; 1 refused or failed (nothing was changed); 2 wrong command line;\n"
           "3 the account, directory or block entry named does not exist, or (status) no server\n"
           "holds the program folder.\n";
}

void ConfigureCtlLogging() {
    logsetup::UseUTF8Output();
    // Messages read like "vantrellctl: WARN <message>". Setting the root level to Warn hides the
    // server classes' info and debug output.
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("vantrellctl: %p %m%n"));
    auto appender = std::make_shared<log4cxx::ConsoleAppender>(layout, log4cxx::ConsoleAppender::getSystemErr());
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->addAppender(appender);
    root->setLevel(log4cxx::Level::getWarn());
}

namespace {

// A relative folder is joined to the current directory. If getcwd fails, the folder is returned as
// given and stays relative; it is not an error here.
std::string AbsoluteFolder(const std::string& folder) {
    if (!folder.empty() && folder[0] == '/') return folder;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return folder;
    return platform::JoinPath(cwd, folder);
}

}  // namespace

namespace {

using Handler = int (*)(CArgs&, CCtlContext&);

// Linear search over nine names; returns nullptr for an unknown command. "--complete" is not in
// the table; RunCtl maps it itself.
Handler HandlerOf(const std::string& command) {
    static const struct {
        const char* name;
        Handler handler;
    } kHandlers[] = {{"setting", CtlSetting}, {"interface", CtlInterface}, {"user", CtlUser},
                     {"root", CtlRoot},       {"block", CtlBlock},         {"cert", CtlCert},
                     {"stats", CtlStats},     {"admin", CtlAdmin},         {"status", CtlStatus}};
    for (const auto& entry : kHandlers)
        if (command == entry.name) return entry.handler;
    return nullptr;
}

// Whether "command sub" prints JSON with --json.
bool PrintsJson(const std::string& command, const std::string& sub) {
    // Example: ("user", "show") and ("status", "") are true; ("user", "add") and ("root",
    // anything) are false.
    for (const CCtlCommandInfo& info : CtlCommands()) {
        if (command != info.name) continue;
        for (const char* json : info.json)
            if (sub == json) return true;
    }
    return false;
}

}  // namespace

// Nothing outside the try block throws, so every CCtlError becomes an exit status. Only CCtlError
// and std::exception are caught.
int RunCtl(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    try {
        size_t next = 0;
        std::optional<std::string> home;
        bool json = false;
        // Global options are read only up to the first other word, which is the command; an option
        // after it belongs to the command.
        while (next < args.size()) {
            const std::string& arg = args[next];
            if (arg == "--home") {
                if (next + 1 >= args.size()) ThrowUsage("--home: missing folder");
                home = args[next + 1];
                next += 2;
            } else if (arg.rfind("--home=", 0) == 0) {
                // "--home=" gives an empty folder, which is refused later as a missing folder.
                home = arg.substr(7);
                ++next;
            } else if (arg == "--json") {
                json = true;
                ++next;
            } else if (arg == "--help" || arg == "-h" || arg == "help") {
                // Help wins over everything after it and needs no program folder.
                out << CtlUsage();
                return CTL_OK;
            } else {
                break;
            }
        }
        if (next >= args.size()) ThrowUsage("missing command");

        const std::string command = args[next];
        std::vector<std::string> rest(args.begin() + static_cast<long>(next) + 1, args.end());
        Handler handler = command == "--complete" ? &CtlComplete : HandlerOf(command);
        if (!handler) ThrowUsage("unknown command '" + command + "'");
        // --json among the arguments of a command that prints JSON; anywhere
        // else it stays an argument (a value may well be "--json").
        const bool hasSubcommands = command != "status" && command != "--complete";
        const std::string sub = hasSubcommands && !rest.empty() ? rest.front() : std::string();
        if (PrintsJson(command, sub)) {
            for (auto at = rest.begin() + (hasSubcommands ? 1 : 0); at != rest.end();) {
                if (*at == "--json") {
                    json = true;
                    at = rest.erase(at);
                } else {
                    ++at;
                }
            }
        } else if (json && command != "--complete") {
            ThrowUsage("--json: '" + command + (sub.empty() ? "" : " " + sub) +
                       "' prints no JSON (the list, show and get commands and status do)");
        }

        std::string folder;
        if (home) {
            if (home->empty()) ThrowUsage("--home: missing folder");
            // Trailing slashes are trimmed but "/" itself is kept; for example "data//" run from
            // /srv becomes "/srv/data".
            folder = AbsoluteFolder(*home);
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        } else {
            folder = platform::GetProgramFolder();
        }
        // The settings store finds its file through the environment.
        if (home) ::setenv("VANTRELL_HOME", folder.c_str(), 1);
        CArgs commandArgs(std::move(rest), command);
        CCtlContext context(folder, in, out, err);
        context.SetJson(json);
        // Completion asks quietly, and about a folder that may not exist.
        if (command == "--complete") return CtlComplete(commandArgs, context);
        struct stat st;
        // Refuses a missing path and also a path that is a file.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            ThrowFailure("the program folder " + folder + " does not exist");
        // The package's program folder is readable by root only.
        if (::access(folder.c_str(), R_OK | X_OK) != 0)
            ThrowFailure("the program folder " + folder + " cannot be read (" + platform::ErrorText(errno) +
                         "): run vantrellctl as its owner (root for the package's folder)");
        // The handler's return value is the exit status; its refusals arrive as CCtlError in the
        // catch below.
        return handler(commandArgs, context);
    } catch (const CCtlError& error) {
        err << "vantrellctl: " << error.what() << "\n";
        // Only usage errors add the hint; statuses 1 and 3 print just the message.
        if (error.Status() == CTL_USAGE) err << "Run 'vantrellctl --help' for the commands.\n";
        return error.Status();
    } catch (const std::exception& error) {
        err << "vantrellctl: " << error.what() << "\n";
        // Any other standard exception, for example from the JSON or string code, counts as a
        // plain failure (status 1).
        return CTL_FAILED;
    }
}
