// The small commands clients send to learn about the server and the session:
// HELP, STAT (the session's status, or a listing over the control
// connection), ALLO, CLNT, AVBL and HOST; and the dispatch of these and of
// HASH, RANG and OPTS HASH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "ftp/ReplyText.h"
#include "ftp/User.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/RootedPath.h"

namespace {

// Every command served, with the syntax HELP <command> gives.
struct CommandHelp {
    const char* word;
    const char* syntax;
};
constexpr CommandHelp kCommandHelp[] = {
    {"ABOR", "ABOR"},
    {"ACCT", "ACCT <sp> account-information"},
    {"ALLO", "ALLO <sp> decimal-integer"},
    {"APPE", "APPE <sp> pathname"},
    {"AUTH", "AUTH <sp> TLS|SSL"},
    {"AVBL", "AVBL [<sp> pathname]"},
    {"CDUP", "CDUP"},
    {"CLNT", "CLNT <sp> client-name"},
    {"CWD", "CWD <sp> pathname"},
    {"DELE", "DELE <sp> pathname"},
    {"EPRT", "EPRT <sp> |protocol|address|port|"},
    {"EPSV", "EPSV [<sp> protocol|ALL]"},
    {"FEAT", "FEAT"},
    {"HASH", "HASH <sp> pathname"},
    {"HELP", "HELP [<sp> command]"},
    {"HOST", "HOST <sp> hostname"},
    {"LANG", "LANG <sp> language"},
    {"LIST", "LIST [<sp> pathname]"},
    {"MDTM", "MDTM [<sp> YYYYMMDDHHMMSS] <sp> pathname"},
    {"MFMT", "MFMT <sp> YYYYMMDDHHMMSS[.sss] <sp> pathname"},
    {"MKD", "MKD <sp> pathname"},
    {"MLSD", "MLSD [<sp> pathname]"},
    {"MLST", "MLST [<sp> pathname]"},
    {"MODE", "MODE <sp> S|Z"},
    {"NLST", "NLST [<sp> pathname]"},
    {"NOOP", "NOOP"},
    {"OPTS", "OPTS <sp> UTF8|MODE Z LEVEL|MLST|HASH [<sp> value]"},
    {"PASS", "PASS <sp> password"},
    {"PASV", "PASV"},
    {"PBSZ", "PBSZ <sp> 0"},
    {"PORT", "PORT <sp> h1,h2,h3,h4,p1,p2"},
    {"PROT", "PROT <sp> C|P"},
    {"PWD", "PWD"},
    {"QUIT", "QUIT"},
    {"RANG", "RANG <sp> first-byte <sp> last-byte"},
    {"REIN", "REIN"},
    {"REST", "REST <sp> offset"},
    {"RETR", "RETR <sp> pathname"},
    {"RMD", "RMD <sp> pathname"},
    {"RNFR", "RNFR <sp> pathname"},
    {"RNTO", "RNTO <sp> pathname"},
    {"SITE", "SITE <sp> CHMOD|PSWD|HELP [<sp> arguments]"},
    {"SIZE", "SIZE <sp> pathname"},
    {"STAT", "STAT [<sp> pathname]"},
    {"STOR", "STOR <sp> pathname"},
    {"STOU", "STOU"},
    {"STRU", "STRU <sp> F"},
    {"SYST", "SYST"},
    {"TYPE", "TYPE <sp> A|I|L 8"},
    {"USER", "USER <sp> username"},
    {"XCUP", "XCUP"},
    {"XCWD", "XCWD <sp> pathname"},
    {"XMKD", "XMKD <sp> pathname"},
    {"XPWD", "XPWD"},
    {"XRMD", "XRMD <sp> pathname"},
};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The whole command list, eight words to a line.
std::string HelpList() {
    std::string text = "214-The following commands are recognized:\r\n";
    size_t column = 0;
    for (const CommandHelp& help : kCommandHelp) {
        char cell[8];
        std::snprintf(cell, sizeof(cell), " %-5s", help.word);
        text += cell;
        if (++column % 8 == 0) text += "\r\n";
    }
    if (column % 8 != 0) text += "\r\n";
    return text + "214 Help OK.\r\n";
}

// A name HOST accepts: a domain name (labels of letters, digits and inner
// hyphens, at most 63 bytes each and 253 in all, one trailing dot allowed),
// an IPv4 address, or an IPv6 address in brackets.
bool IsHostName(const std::string& name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        in6_addr address;
        return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &address) == 1;
    }
    std::string domain = name;
    if (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty() || domain.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        size_t end = domain.find('.', start);
        if (end == std::string::npos) end = domain.size();
        const std::string label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
                return false;
        if (end == domain.size()) return true;
        start = end + 1;
    }
}

// A listing as the lines of a multi-line reply on the control connection:
// the listing's own line ends end the lines; a CR or LF inside a name is
// sent as a blank (it would end the line early), and a line that begins
// with a digit gets a blank in front, so that no name can pass for the
// reply's last line.
std::string ListingAsReplyLines(const std::string& listing) {
    std::string lines;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find("\r\n", start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        for (char& c : line)
            if (c == '\r' || c == '\n') c = ' ';
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') line.insert(0, 1, ' ');
        lines += line + "\r\n";
        start = end + 2;
    }
    return lines;
}

}  // namespace

bool CUser::RunHashOrInfoCommand(const std::string& command, std::string& argument) {
    const std::string& c = command;
    if (c == "HASH") HandleHASHCommand(argument);
    else if (c == "RANG") HandleRANGCommand(argument);
    else if (c == "HELP") HandleHELPCommand(argument);
    else if (c == "STAT") HandleSTATCommand(argument);
    else if (c == "ALLO") SendReply("202 ALLO command ignored.\r\n");
    else if (c == "CLNT") HandleCLNTCommand(argument);
    else if (c == "AVBL") HandleAVBLCommand(argument);
    else if (c == "HOST") HandleHOSTCommand(argument);
    else if (c == "OPTS") {
        const std::vector<std::string> words = Words(reply::Upper(argument));
        if (words.empty() || words[0] != "HASH") return false;
        HandleOPTSHashCommand(words);
    } else return false;
    return true;
}

std::string CUser::HashAndInfoFeatures() const {
    return " " + filehash::FeatureLine(hashAlgorithm) + "\r\n HOST\r\n AVBL\r\n CLNT\r\n";
}

void CUser::ResetHashAndInfoState() {
    hashAlgorithm = filehash::Algorithm::SHA256;
    hashRangeSet = false;
    hashRangeFirst = 0;
    hashRangeLast = 0;
}

int CUser::HandleHELPCommand(const std::string& argument) {
    if (argument.empty()) return SendReply(HelpList());
    const std::string word = reply::Upper(argument);
    for (const CommandHelp& help : kCommandHelp)
        if (word == help.word) return SendReply(std::string("214 Syntax: ") + help.syntax + "\r\n");
    SendReply(reply::Fit("502 Unknown command " + argument + ".\r\n", 128));
    return 0;
}

int CUser::HandleSTATCommand(std::string& argument) {
    if (!argument.empty()) {
        // The listing LIST would send, with the same rights and the same
        // rule for hidden entries, over the control connection.
        const std::string shown = argument;
        std::string listing;
        if (!ListToText(argument, listing)) return SendReply("550 Invalid Path\r\n"), 0;
        return SendReply("213-Status of " + shown + ":\r\n" + ListingAsReplyLines(listing) + "213 End of status\r\n");
    }
    const auto type = transferType == TypeImage ? "BINARY" : "ASCII";
    const auto mode = transferMode == ModeCompressed ? "Z" : "Stream";
    std::string text = "211-FTP server status:\r\n";
    text += " Connected from " + clientAddress.GetText() + "\r\n";
    if (!hostName.empty()) text += " Host: " + hostName + "\r\n";
    text += " Logged in as " + userName + "\r\n";
    if (!clientName.empty()) text += " Client: " + clientName + "\r\n";
    text += std::string(" TYPE: ") + type + ", STRUcture: File, MODE: " + mode + "\r\n";
    text += secureControl ? " Control connection is protected by TLS\r\n" : " Control connection is plain text\r\n";
    text += secureData ? " Data connections are protected by TLS (PROT P)\r\n"
                       : " Data connections are plain text (PROT C)\r\n";
    text += std::string(" HASH algorithm: ") + filehash::Name(hashAlgorithm) + "\r\n";
    const int64_t seconds = thread ? thread->GetConnectedMs() / 1000 : 0;
    text += " Session: " + std::to_string(sessionCommands) + " commands, " + std::to_string(sessionTransfersDone) +
            " data transfers completed, " + std::to_string(sessionTransfersFailed) + " failed, connected for " +
            std::to_string(seconds) + " seconds\r\n";
    text += "211 End of status\r\n";
    return SendReply(text);
}

int CUser::HandleCLNTCommand(const std::string& argument) {
    if (argument.empty()) return SendReply("501 Syntax error in parameters or arguments.\r\n"), 0;
    clientName = argument.substr(0, 255);
    VLOG_SYSTEM("User", "Client software: " << clientName);
    return SendReply("200 Noted.\r\n");
}

int CUser::HandleAVBLCommand(std::string& argument) {
    std::string path = argument.empty() ? currentDirectory : argument;
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    // The virtual root of multi-root mode is on no file system.
    if (!ResolvePath(path, physical, permissions, rooted) || rooted.root.empty())
        return SendReply("550 Invalid Path\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("550 User does not have upload permission\r\n"), 0;
    platform::CRootedEntry entry;
    platform::CUniqueFd directory(entry.Resolve(rooted, true) ? entry.Open(O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    struct statvfs space {};
    if (directory.Get() < 0 || ::fstatvfs(directory.Get(), &space) != 0)
        return SendReply("550 Not a directory\r\n"), 0;
    const unsigned long long available =
        static_cast<unsigned long long>(space.f_bavail) * static_cast<unsigned long long>(space.f_frsize);
    return SendReply("213 " + std::to_string(available) + "\r\n");
}

int CUser::HandleHOSTCommand(const std::string& argument) {
    // The site is chosen before the login: after it, it can no longer change.
    if (loggedIn) return SendReply("503 HOST is only accepted before login\r\n"), 0;
    if (!IsHostName(argument)) return SendReply("501 Syntax error in parameters or arguments.\r\n"), 0;
    // Every name leads to the one site this server has.
    hostName = argument;
    return SendReply("220 Host accepted\r\n");
}
