// MDTM and SITE arguments: the time stamp of MDTM's setting form, the mode
// and name of SITE CHMOD, and the two commands themselves on a small folder
// tree in the scratch folder (the account's only root).
//
// Input: one byte choosing the command, then its argument. Every answer is
// one reply line; a stamp that is taken converts back to the same digits; a
// mode that is taken has no set-id or sticky bit, and a file whose mode was
// changed has exactly that mode.
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ftp/FileCommands.h"

namespace {

std::string g_root;
std::vector<VirtualDirectory> g_roots;
const std::string kCurrentDirectory = "/";

bool OneReplyLine(const std::string& reply) {
    return reply.size() >= 6 && reply.compare(reply.size() - 2, 2, "\r\n") == 0 &&
           reply.find_first_of("\r\n") == reply.size() - 2;
}

// The tree as every run starts with it, whatever the last run changed.
void ResetTree() {
    for (const char* folder : {"", "/sub", "/sub/deeper"}) {
        const std::string path = g_root + folder;
        if (::mkdir(path.c_str(), 0755) != 0) ::chmod(path.c_str(), 0755);
    }
    for (const char* file : {"/readme.txt", "/sub/a b.txt", "/sub/\"quoted\""}) {
        const std::string path = g_root + file;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) fuzz::WriteFile(path, "x");
        ::chmod(path.c_str(), 0644);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    g_root = fuzz::ScratchFolder() + "/root";
    g_roots = {{"files", g_root, 0x9F}};
    ResetTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const uint8_t choice = input.Byte();
    const std::string argument = input.Rest();
    // The control connection refuses a line with a control character before
    // any command sees it.
    for (const char c : argument)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return 0;
    ResetTree();
    CPathContext context{g_roots, true, kCurrentDirectory, false};

    if ((choice & 1) == 0) {
        // MDTM: a stamp that is taken reads back as the same digits in UTC.
        const std::string word = argument.substr(0, argument.find(' '));
        time_t when = 0;
        if (filecommands::IsTimeStamp(word) && filecommands::StampToTime(word, true, when)) {
            struct tm tm {};
            fuzz::Check(gmtime_r(&when, &tm) != nullptr, "a taken stamp is a time", word);
            char digits[32];
            std::snprintf(digits, sizeof(digits), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            fuzz::Check(std::string(digits).compare(0, word.size(), word) == 0, "a taken stamp reads back",
                        word + " -> " + digits);
        }
        const std::string reply = filecommands::HandleMDTM(context, argument);
        fuzz::Check(OneReplyLine(reply), "MDTM answers with one reply line", argument + " -> " + reply);
        return 0;
    }

    // SITE, CHMOD most of the time.
    const std::string site = choice & 2 ? argument : "CHMOD " + argument;
    mode_t bits = 0;
    std::string name;
    const bool parsed = filecommands::ParseChmod(site, bits, name);
    if (parsed) {
        fuzz::Check((bits & ~0777u) == 0, "no set-id or sticky bit from outside", site);
        fuzz::Check(!name.empty(), "a taken line names a file", site);
    }
    const std::string reply = filecommands::HandleSITE(context, "nobody-here", false, false, site);
    fuzz::Check(OneReplyLine(reply), "SITE answers with one reply line", site + " -> " + reply);
    if (reply == "200 Permissions changed\r\n") {
        fuzz::Check(parsed, "a changed mode was a taken line", site);
        std::string path = name;
        uint32_t permissions = 0;
        std::string physical;
        fuzz::Check(ResolvePath(context, path, physical, permissions), "a changed file resolves", site);
        struct stat st;
        fuzz::Check(::stat(physical.c_str(), &st) == 0 && (st.st_mode & 07777) == bits,
                    "the file has exactly the mode asked for", site + " at " + physical);
        fuzz::Check(physical.compare(0, g_root.size(), g_root) == 0, "the changed file is below the root",
                    physical);
    }
    return 0;
}
