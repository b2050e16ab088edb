// The file and directory commands that need no data connection (DELE, RMD,
// MKD, RNFR, RNTO, SIZE, MDTM, MFMT, SITE) and the unique names of STOU.
//
// Every path is resolved beneath the root it falls in (links leading out of
// it are refused unless the context lets them lead anywhere), and the
// operation acts on the entry found there.
//
// Each command takes the connection's path state and the client's argument,
// does its work on the disk and returns the one reply to send. They run on
// the connection's thread, under the file identity that thread has (a system
// account's identity while one is logged in), and touch no shared state but
// the accounts (SITE PSWD, under their lock) and the settings (MDTM, under
// the settings lock).
#pragma once

#include <cstdint>
#include <string>

#include "ftp/VirtualPath.h"

namespace filecommands {

std::string HandleDELE(const CPathContext& context, std::string argument);
std::string HandleRMD(const CPathContext& context, std::string argument);
std::string HandleMKD(const CPathContext& context, std::string argument);
// Keeps the source's virtual path in `renameFrom` for the following RNTO,
// which resolves it again.
std::string HandleRNFR(const CPathContext& context, std::string argument, std::string& renameFrom);
// Clears `renameFrom` whatever the outcome.
std::string HandleRNTO(const CPathContext& context, std::string argument, std::string& renameFrom);
std::string HandleSIZE(const CPathContext& context, std::string argument);
std::string HandleMDTM(const CPathContext& context, std::string argument);
// MFMT <YYYYMMDDHHMMSS[.fraction]> <path>: sets the modification time (UTC)
// of a file or folder, with the same right as MDTM's setting form.
std::string HandleMFMT(const CPathContext& context, std::string argument);
// SITE PSWD changes the password of the local account `userName` (never of a
// system account nor of an anonymous one); SITE CHMOD sets a file's mode;
// SITE HELP lists the SITE commands.
std::string HandleSITE(const CPathContext& context, const std::string& userName, bool systemAccount,
                       bool anonymous, const std::string& argument);

// Creates an empty file named "unq" + four hexadecimal digits + ".TMP" in
// `folder`, never reusing an existing name. Returns false when none could be
// created (errno set).
bool CreateUniqueFile(const std::string& folder, std::string& path);
// The same beneath a root: `name` is the name created in `folder`.
bool CreateUniqueFile(const platform::CRootedPath& folder, std::string& name);

}  // namespace filecommands
