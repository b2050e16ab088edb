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

#include <sys/types.h>

#include <cstdint>
#include <ctime>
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
// Whether `text` is the time stamp of MDTM's setting form: "YYYYMMDD" or
// "YYYYMMDDhhmmss", the word before the first space of the argument.
bool IsTimeStamp(const std::string& text);
// The seconds since 1970 of a stamp, read as UTC or as local time. False
// when the digits are not a valid date and time.
bool StampToTime(const std::string& stamp, bool utc, time_t& result);
// SITE PSWD changes the password of the local account `userName` (never of a
// system account nor of an anonymous one); SITE CHMOD sets a file's mode;
// SITE HELP lists the SITE commands.
std::string HandleSITE(const CPathContext& context, const std::string& userName, bool systemAccount,
                       bool anonymous, const std::string& argument);

// SITE CHMOD <mode> <name>: the mode is three octal digits, or four with a
// leading 0 (set-id and sticky bits are never set from outside); the name is
// the rest of the line, spaces included, without one pair of surrounding
// double quotes. False when the line is not of that form.
bool ParseChmod(const std::string& argument, mode_t& bits, std::string& name);
// Creates an empty file named "unq" + four hexadecimal digits + ".TMP" in
// `folder`, never reusing an existing name. Returns false when none could be
// created (errno set).
bool CreateUniqueFile(const std::string& folder, std::string& path);
// The same beneath a root: `name` is the name created in `folder`.
bool CreateUniqueFile(const platform::CRootedPath& folder, std::string& name);

}  // namespace filecommands
