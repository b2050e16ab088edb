// The users file as the server reads it at start: the conversion of the
// versions 4 to 8 to the current one, then the reader of version 9.
//
// Input: the file's bytes (the first four are its version). Whatever they
// are, the reader either refuses the file or gives accounts that, written
// back, read again as the same accounts in the same bytes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzSupport.h"
#include "accounts/Profiles.h"

namespace {

std::string g_folder;

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    g_folder = fuzz::ScratchFolder() + "/users";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The conversion leaves a backup beside the file: every run starts in an
    // empty folder.
    fuzz::RemoveTree(g_folder);
    fuzz::Check(::mkdir(g_folder.c_str(), 0700) == 0, "the users folder can be made", g_folder);
    const std::string path = g_folder + "/users.pro";
    fuzz::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));

    CProfiles profiles;
    profiles.ConvertUsersFile(path);
    if (profiles.ReadUsersFile(path) != PROFILES_OK) {
        fuzz::Check(profiles.GetProfileList().empty(), "a refused file gives no accounts", profiles.GetErrorText());
        return 0;
    }

    // Written back through the server's own save, then read again.
    const std::string first = g_folder + "/first.pro";
    fuzz::Check(profiles.WriteUsersFile(first) == PROFILES_OK, "the accounts read can be written",
                profiles.GetErrorText());
    CProfiles reread;
    fuzz::Check(reread.ReadUsersFile(first) == PROFILES_OK, "a written file reads", reread.GetErrorText());
    fuzz::Check(reread.GetProfileList().size() == profiles.GetProfileList().size(),
                "the same number of accounts reads back",
                std::to_string(profiles.GetProfileList().size()) + " -> " +
                    std::to_string(reread.GetProfileList().size()));
    const std::string second = g_folder + "/second.pro";
    fuzz::Check(reread.WriteUsersFile(second) == PROFILES_OK, "the accounts read back can be written",
                reread.GetErrorText());
    fuzz::Check(ReadAll(first) == ReadAll(second), "the accounts read back are the same bytes");
    return 0;
}
