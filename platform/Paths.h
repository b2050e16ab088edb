// Where the program keeps its files.
//
// The program folder holds the machine-wide settings store, accounts, block
// list, logging configuration, statistics and web administration files. It is
// the folder set with SetProgramFolder, else the folder named by the
// environment variable VANTRELL_HOME when that is set, otherwise the folder of
// the running executable. The per-user folder holds the
// per-user settings store. Thread-safe.
#pragma once

#include <string>

namespace platform {

// The program folder, without a trailing "/". Never empty (falls back to ".").
std::string GetProgramFolder();

// Makes `folder` the program folder of this process, in place of
// VANTRELL_HOME and the executable's folder, for everything that asks from
// now on (an embedder or a test runs a server on a folder of its own without
// touching the environment). An empty text goes back to those.
void SetProgramFolder(const std::string& folder);

// The folder of the running executable, without a trailing "/".
std::string GetExecutableFolder();

// $XDG_CONFIG_HOME/vantrell, or ~/.config/vantrell when XDG_CONFIG_HOME is
// unset or empty. The folder is not created.
std::string GetUserConfigFolder();

// Joins two path pieces with exactly one "/" between them.
std::string JoinPath(const std::string& base, const std::string& name);

// Creates a folder and its missing parents (mode 0755 masked by the umask).
// Returns true when the folder exists afterwards.
bool MakeFolders(const std::string& path);

// The text of errno value `err`, as strerror_r gives it.
std::string ErrorText(int err);

}  // namespace platform
