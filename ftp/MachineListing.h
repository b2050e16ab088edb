// Machine-readable listings (MLST, MLSD) and the modification times that
// MFMT sets: the facts of one entry as "name=value;" pairs, the fact
// selection of OPTS MLST, the FEAT line that announces them, and the time
// stamps of the `modify` fact.
//
// A fact line is "fact=value;fact=value; name" followed by CR LF: MLSD sends
// one per entry over the data connection, MLST one (after a space) inside
// its 250 reply. Facts, in this order:
//   type       file, dir, cdir (the listed directory itself), pdir (its
//              parent), or OS.unix=symlink for a link that is not followed
//              (one that leads nowhere or out of its root)
//   size       bytes of a file (not given for directories)
//   modify     last modification, UTC, YYYYMMDDHHMMSS with ".sss" when the
//              time has milliseconds
//   perm       what the account's permission mask on that directory lets the
//              client do with the entry (letters below)
//   unique     file system and inode in hexadecimal, "<dev>U<inode>"
//   unix.mode  the permission bits in octal, four digits
//   unix.owner, unix.group
//              owner and group names (their numbers when there is no usable
//              name); offered only while owner look-ups are on
//              (`GetOwnerGroupInfo`), as LIST shows them only then
//
// Permission letters, from the directory's mask:
//   a  APPE on the file: upload and delete (appending changes a file)
//   c  STOR/STOU into the directory: upload
//   d  DELE/RMD of the entry: delete, never for a root folder
//   e  CWD into the directory: always
//   f  RNFR of the entry: rename, never for a root folder
//   l  listing the directory: always
//   m  MKD in the directory: create directory
//   p  removing entries of the directory: delete
//   r  RETR of the file: download
//   w  STOR over the file: upload and delete (replacing a file deletes it)
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "transfer/DataConnection.h"

namespace mlsx {

// Fact bits of a selection.
enum Fact : uint32_t {
    FactType = 0x01,
    FactSize = 0x02,
    FactModify = 0x04,
    FactPerm = 0x08,
    FactUnique = 0x10,
    FactUnixMode = 0x20,
    FactUnixOwner = 0x40,
    FactUnixGroup = 0x80,
};

// What an entry is in a listing.
enum class EntryKind { File, Directory, CurrentDirectory, ParentDirectory, Link };

// The facts this server offers: every one, the owner and group only with
// owner look-ups on. A new session starts with all of them selected.
uint32_t SupportedFacts(bool ownerInfo);

// The FEAT line: " MLST " and every offered fact followed by ";", a star
// after those selected, CR LF.
std::string FeatureLine(uint32_t selected, bool ownerInfo);

// The facts named in an OPTS MLST list ("type;size;", any letter case; an
// empty list selects none); names not offered are left out.
uint32_t ParseFactSelection(const std::string& list, uint32_t supported);
// The selected facts as the 200 reply to OPTS MLST names them ("type;size;").
std::string FactNames(uint32_t facts);

// How an entry is described: by what kind it is, from the entry found on
// the disk (null for the virtual root of multi-root mode, which has only a
// type and permissions), with the mask of its directory.
struct CFactSubject {
    EntryKind kind = EntryKind::File;
    const FileFindData* entry = nullptr;
    uint32_t permissions = 0;
    // DELE/RMD and RNFR may act on it (not a root folder, not the virtual
    // root).
    bool removable = true;
};

// The kind of an entry found on the disk: a directory, a link that was not
// followed, or a file (anything else).
EntryKind KindOf(const FileFindData& entry);

// The permission letters of an entry, in alphabetical order.
std::string PermissionLetters(EntryKind kind, uint32_t permissions, bool removable);

// The facts of `subject` that `facts` selects, each "name=value;", and
// nothing else (the caller adds " name\r\n"). `ownerInfo` allows the owner
// and group facts.
std::string FormatFacts(const CFactSubject& subject, uint32_t facts, bool ownerInfo);

// A modification time as the `modify` fact and the MFMT reply give it:
// "YYYYMMDDHHMMSS", with ".sss" (the milliseconds, cut) when `nanos` is one
// millisecond or more.
// Empty when the time cannot be expressed.
std::string FormatTime(int64_t seconds, uint32_t nanos);

// Reads "YYYYMMDDHHMMSS" with an optional "." and 1 to 9 digits of a
// fraction, UTC. False when it is not of that form or not a valid date and
// time (month 13, 31 April, hour 24).
bool ParseTime(const std::string& text, struct timespec& when);

// Whether a name can be written on a fact line: one with a CR or LF would
// end its line early and pass the rest for another entry.
bool NameFitsLine(const std::string& name);

}  // namespace mlsx
