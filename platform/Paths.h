// Where the program keeps its files.
//
// The program folder holds the machine-wide settings store, accounts, block
// list, logging configuration, statistics and certificates. It is the folder
// set with SetProgramFolder, else the folder named by the environment variable
// VANTRELL_HOME when that is set, else the fixed folder of a packaged build
// (/var/lib/vantrell), otherwise the folder of the running executable. The
// per-user folder holds the per-user settings store.
//
// The shipped data (the default logging configuration, the web
// administration's files, the help pages) is read-only: a build folder has it
// next to the executable, an installed package below <prefix>/share/vantrell.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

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

// Where the program folder can come from, strongest first; an empty text is
// a source that gives nothing.
struct CProgramFolderSources {
    std::string set;          // SetProgramFolder
    std::string environment;  // $VANTRELL_HOME
    std::string packaged;     // the packaged build's fixed folder
    std::string executable;   // the executable's folder
};

// The first source that gives a folder, without a trailing "/"; "." when
// none does.
std::string ChooseProgramFolder(const CProgramFolderSources& sources);

// The fixed program folder of a packaged build ("/var/lib/vantrell"); "" in
// a build that runs from its build folder.
std::string GetPackagedProgramFolder();

// The read-only data folder of a packaged build ("/usr/share/vantrell"); ""
// in a build that runs from its build folder.
std::string GetInstalledDataFolder();

// The pieces of shipped data the programs look for.
enum class ShippedData {
    DefaultLogConfiguration,  // "defaults/log4j.xml", copied into a program folder that has none
    WebFiles,                 // "webadmin", the administration service's pages, WSDL and schema
    HelpPages,                // "help", the console's help pages
};

// Where `what` is looked for, first choice first, below the given folders
// (an empty folder is left out):
//   DefaultLogConfiguration  executable folder, data folder
//   WebFiles                 program folder, data folder
//   HelpPages                program folder, executable folder, data folder
// A program folder's own web files or help pages win over the shipped ones.
std::vector<std::string> ShippedDataPlaces(ShippedData what, const std::string& programFolder,
                                           const std::string& executableFolder, const std::string& dataFolder);

// The places of `what` for this process's folders, with `programFolder` in
// place of the program folder when it is not empty.
std::vector<std::string> ShippedDataPlaces(ShippedData what, const std::string& programFolder = "");

// The first of those places that exists; the first place when none does.
std::string FindShippedData(ShippedData what, const std::string& programFolder = "");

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
