// The checks every front door applies to what it is asked to store in an
// account (remote administration, the web account form, vantrellctl), so
// that all of them accept and refuse the same texts.
//
// A text is refused when the users file could not keep it whole (longer than
// its field) or when it holds a control character (bytes 0x00 to 0x1F and
// 0x7F): such a name breaks every listing, log line and reply it appears in.
// Bytes from 0x80 up (UTF-8 letters) are ordinary characters. Emptiness and
// the rules of one front door (such as a directory name without "/") are left
// to that front door.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "accounts/UsersFile.h"

namespace accounts {

// The longest texts the users file keeps.
inline constexpr size_t kMaxUserNameLength = usersfile::kNameField - 1;
inline constexpr size_t kMaxDirectoryNameLength = usersfile::kDirectoryNameField - 1;
inline constexpr size_t kMaxDirectoryPathLength = usersfile::kDirectoryPathField - 1;

// Whether `text` holds a byte from 0x00 to 0x1F or 0x7F.
bool HasControlCharacter(const std::string& text);

// Each returns "" when the text may be stored, otherwise a sentence that says
// why not.
std::string ValidateUserName(const std::string& name);
std::string ValidateDirectoryName(const std::string& name);
std::string ValidateDirectoryPath(const std::string& path);

}  // namespace accounts
