/*
 * Implements the account model and its storage. UserProfile keeps one account's name, SHA-1
 * password digest, flags and virtual directories, all looked up by case-insensitive name.
 * CProfiles holds the process-wide account list, finds accounts with the same name folding, and
 * moves the list to and from the binary users file. A file is read as a version word, then for
 * each account a header followed by as many directory records as the header counts; the accounts
 * are built in a separate list that is swapped in only on success. Saving encodes the whole list
 * into one buffer first, which then either goes to a temporary file renamed over the target or to
 * the coalescing writer through StageSave and CommitSave.
 */
#include "accounts/Profiles.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "accounts/UsersFile.h"
#include "platform/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "transfer/FileWrapper.h"

namespace accounts {

// Differing lengths fail at once. Otherwise only A-Z are folded, by shifting them into the
// lowercase range, so "Admin" and "aDMIN" match while non-ASCII bytes must be identical.
bool NamesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The bytes are read as unsigned char, so bytes above 0x7F stay outside the 'A'..'Z' test
        // instead of becoming negative values.
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace accounts

// ---------------------------------------------------------------------------
// UserProfile

UserProfile::UserProfile() = default;

UserProfile::UserProfile(const std::string& name, const std::string& password, int anonymous, int maxLogins,
                         int simpleDirectories, int disabled)
    : UserName(name), Anonymous(anonymous), MaxLogins(maxLogins), SimpleDirectories(simpleDirectories),
      Disabled(disabled) {
    // Only the digest is kept in SHA1Password; the plain password is not stored in the profile.
    SetPassword(password);
}

void UserProfile::SetPassword(const std::string& password) {
    usersfile::Sha1(password.data(), password.size(), SHA1Password);
}

void UserProfile::SetPasswordDigest(const unsigned char digest[20]) {
    // Copies exactly SHA1Password.size() bytes (20), so the caller's buffer must hold at least
    // that many.
    std::memcpy(SHA1Password.data(), digest, SHA1Password.size());
}

bool UserProfile::PasswordMatches(const std::string& password) const {
    PasswordDigest digest;
    // A failed hash counts as a mismatch, so a hashing error returns false rather than accepting
    // the password.
    if (!usersfile::Sha1(password.data(), password.size(), digest)) return false;
    // CRYPTO_memcmp takes the same time wherever the first differing byte lies, so the timing does
    // not reveal how much of the digest matched.
    return CRYPTO_memcmp(digest.data(), SHA1Password.data(), digest.size()) == 0;
}

void UserProfile::AddDirectory(const std::string& name, const std::string& path, uint32_t permissions) {
    // The search is linear. The first case-insensitive match is rewritten in place, so its
    // position in Roots, and therefore in the saved file, is kept.
    for (auto& directory : Roots) {
        if (accounts::NamesEqual(directory.Name, name)) {
            // The name is overwritten too, so re-adding "Pub" over "pub" changes the stored
            // spelling to "Pub".
            directory.Name = name;
            directory.Path = path;
            directory.Permissions = permissions;
            return;
        }
    }
    // When nothing matches, the directory is appended, so Roots keeps the order in which names
    // were first added.
    Roots.push_back(VirtualDirectory{name, path, permissions});
}

void UserProfile::RemoveDirectory(const std::string& name) {
    // Every case-insensitive match is removed. An unknown name leaves Roots unchanged.
    std::erase_if(Roots, [&](const VirtualDirectory& d) { return accounts::NamesEqual(d.Name, name); });
}

bool UserProfile::GetDirectory(const std::string& name, VirtualDirectory& directory) const {
    // Copies the first match into the out-parameter. On a miss, `directory` is left as the caller
    // passed it.
    for (const auto& d : Roots) {
        if (accounts::NamesEqual(d.Name, name)) {
            directory = d;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// CProfiles: the list

namespace {

// The size of the error buffer including its terminator, so SetError keeps at most 1023 bytes of
// text.
constexpr size_t kErrorTextSize = 1024;
// These are the lengths that system error text is cut to before it is appended to a message;
// conversion messages use the shorter one.
constexpr size_t kSystemTextMax = 511;
constexpr size_t kConversionSystemTextMax = 254;

// Gets the platform's text for an error number through CFileWrapperException and cuts it to `max`
// bytes; for example, a 600-byte text with max 511 keeps its first 511 bytes.
std::string SystemText(uint32_t error, size_t max) {
    std::string text = CFileWrapperException(error).GetErrorText();
    if (text.size() > max) text.resize(max);
    return text;
}

std::string SystemText(const CFileWrapperException& e, size_t max) { return SystemText(e.GetError(), max); }

// Reads until `count` bytes arrived or the file ends; returns the bytes read.
size_t ReadFull(CFileWrapper& file, unsigned char* buffer, size_t count) {
    // Loops because a single Read may return fewer bytes than asked, and treats a zero return as
    // the end of the file. Asking for 12 bytes with 5 left returns 5, which callers treat as a
    // fragment.
    size_t done = 0;
    while (done < count) {
        size_t n = file.Read(buffer + done, count - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

// The version word; a file too short to hold one has no version (-1), so
// that a lone byte 9 is not taken for an empty current file.
int32_t ReadVersion(CFileWrapper& file) {
    unsigned char bytes[usersfile::kVersionSize] = {};
    // A short read yields -1 before any decoding, so the zero-filled buffer is never decoded as a
    // version.
    if (ReadFull(file, bytes, sizeof(bytes)) < sizeof(bytes)) return -1;
    return usersfile::DecodeVersion(bytes);
}

// Stores by UserProfile::operator==, that is, by case-insensitive name. The first same-named entry
// is overwritten whole (spelling, digest, flags and directories); otherwise the profile is
// appended. Loading also goes through here, so an account named twice in a file keeps the later
// record at the earlier position.
void Store(std::vector<UserProfile>& list, const UserProfile& profile) {
    for (auto& existing : list) {
        if (existing == profile) {
            existing = profile;
            return;
        }
    }
    list.push_back(profile);
}

void RemoveQuietly(const std::string& path) {
    // A file that is already gone counts as removed. Any other failure is only logged and is not
    // reported to the caller.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        VLOG_WARN("Server", "Unable to remove " << path << ": " << platform::ErrorText(errno));
}

// Users files hold password digests: readable by the server's account only.
constexpr unsigned kUsersFileMode = 0600;

}  // namespace

namespace {

// This mutex guards only the singleton pointer; the list itself is guarded by ProfilesLock.
std::mutex g_profilesLock;
CProfiles* g_profiles = nullptr;  // guarded by g_profilesLock

}  // namespace

CProfiles& CProfiles::GetInstance() {
    std::lock_guard<std::mutex> guard(g_profilesLock);
    // The instance is created lazily under the lock, so concurrent first calls produce a single
    // instance.
    if (!g_profiles) g_profiles = new CProfiles();
    return *g_profiles;
}

void CProfiles::DeleteInstance() {
    CProfiles* instance;
    {
        std::lock_guard<std::mutex> guard(g_profilesLock);
        // The pointer is taken and cleared under the lock but deleted outside it, so the
        // destructor does not run while g_profilesLock is held.
        instance = g_profiles;
        g_profiles = nullptr;
    }
    delete instance;
}

CProfiles::CProfiles() = default;
CProfiles::~CProfiles() = default;

// Replacing in place keeps the account's position in the list, and therefore in the saved file.
void CProfiles::AddProfile(const UserProfile& profile) { Store(m_profiles, profile); }

void CProfiles::DeleteProfile(const std::string& name) {
    std::erase_if(m_profiles, [&](const UserProfile& p) { return accounts::NamesEqual(p.GetName(), name); });
}

bool CProfiles::ProfileExists(const std::string& name) const {
    return std::any_of(m_profiles.begin(), m_profiles.end(),
                       [&](const UserProfile& p) { return accounts::NamesEqual(p.GetName(), name); });
}

bool CProfiles::GetProfile(const std::string& name, UserProfile& profile) const {
    for (const auto& p : m_profiles) {
        if (accounts::NamesEqual(p.GetName(), name)) {
            // The caller gets a copy. Changes to it reach the list only when it is stored back
            // with AddProfile.
            profile = p;
            return true;
        }
    }
    return false;
}

bool CProfiles::ValidatePassword(const std::string& name, const std::string& password, UserProfile& profile) const {
    if (!GetProfile(name, profile)) return false;
    // The anonymous flag is checked before any hashing, so such an account accepts any password,
    // including an empty one. `profile` is filled whenever the account exists, whether or not the
    // password matches.
    return profile.GetAnonymous() != 0 || profile.PasswordMatches(password);
}

void CProfiles::GetErrorText(char* buffer, size_t size) const {
    if (!buffer || size == 0) return;
    // Copies at most size - 1 bytes so the terminator fits. With size 8 and a 20-byte text, 7
    // bytes plus a NUL are written; with size 1 the result is an empty string.
    size_t n = std::min(size - 1, m_errorText.size());
    std::memcpy(buffer, m_errorText.data(), n);
    buffer[n] = '\0';
}

void CProfiles::SetError(const std::string& text) {
    m_errorText = text.substr(0, kErrorTextSize - 1);
}

// ---------------------------------------------------------------------------
// CProfiles: the users file

int CProfiles::CreateUsersFile(const std::string& path) {
    CFileWrapper file;
    // With FILE_NO_TRUNCATE, an existing file is opened rather than emptied, and the version word
    // is then written into it.
    if (!file.Open(path.c_str(), FILE_ACCESS_WRITE | FILE_CREATE | FILE_NO_TRUNCATE, kUsersFileMode)) {
        SetError("Unable to create users file\t: " + SystemText(file.GetLastError(), kSystemTextMax));
        return PROFILES_CANNOT_CREATE;
    }
    try {
        auto version = usersfile::EncodeVersion(usersfile::kCurrentVersion);
        file.Write(version.data(), version.size());
        file.Flush();
        // A failed Close is turned into an exception so that it reaches the same handler as
        // failures of Write and Flush, which report by throwing.
        if (!file.Close()) throw CFileWrapperException(file.GetLastError());
    } catch (const CFileWrapperException& e) {
        SetError("Error Creating User file : " + SystemText(e, kSystemTextMax));
        return PROFILES_IO_FAILURE;
    }
    return PROFILES_OK;
}

int CProfiles::ReadUsersFile(const std::string& path) {
    CFileWrapper file;
    if (!file.Open(path.c_str(), FILE_ACCESS_READ)) {
        // Any failure to open for reading leads to creating the file with only the version word
        // and opening it again, which then loads an empty list.
        if (CreateUsersFile(path) != PROFILES_OK) return PROFILES_CANNOT_CREATE;
        if (!file.Open(path.c_str(), FILE_ACCESS_READ)) {
            SetError("Unable to open initial users file : " + SystemText(file.GetLastError(), kSystemTextMax));
            return PROFILES_CANNOT_OPEN;
        }
    }
    try {
        // Anything but the current version is rejected, including -1 for a file too short to hold
        // a version word. Older files must first go through ConvertUsersFile.
        if (ReadVersion(file) != usersfile::kCurrentVersion) {
            SetError("Unable to read users file. Obsolete version or unrecognized file format.");
            return PROFILES_BAD_CONTENT;
        }
        // Everything is read into a list of its own, so that a file that
        // fails half-way leaves the accounts in memory untouched.
        std::vector<UserProfile> loaded;
        for (;;) {
            usersfile::Header header{};
            // An incomplete header ends the loop just as a clean end of file does, so a truncated
            // final header is dropped and the accounts before it still load.
            if (ReadFull(file, header.data(), header.size()) < header.size()) break;  // end, or a fragment
            int count = 0;
            // DecodeHeader builds the profile and reports in `count` how many directory records
            // follow it.
            UserProfile profile = usersfile::DecodeHeader(header.data(), count);
            for (int i = 0; i < count; ++i) {
                usersfile::DirectoryRecord record{};
                // A record read that returns no bytes at all aborts the whole load; m_profiles
                // keeps its previous accounts.
                if (ReadFull(file, record.data(), record.size()) == 0) {
                    SetError("Corrupt user file. Some user's will not be loaded. Recommend deleting the "
                             "'users.pro' file.");
                    return PROFILES_BAD_CONTENT;
                }
                VirtualDirectory directory = usersfile::DecodeDirectory(record.data());
                // Going through AddDirectory merges records whose names differ only in case into a
                // single entry.
                profile.AddDirectory(directory.Name, directory.Path, directory.Permissions);
            }
            // Through Store, a later record with the same account name replaces the earlier one in
            // place.
            Store(loaded, profile);
        }
        // The new list takes effect in one step; the previous accounts are freed when `loaded`
        // goes out of scope.
        m_profiles.swap(loaded);
        return PROFILES_OK;
    } catch (const CFileWrapperException& e) {
        SetError("Error Loading User file : " + SystemText(e, kSystemTextMax));
    } catch (const std::exception& e) {
        SetError(std::string("Error Loading User file : ") + e.what());
    }
    // This line is reached only after one of the handlers above has set the error text.
    return PROFILES_IO_FAILURE;
}

int CProfiles::WriteUsersFile(const std::string& path) {
    // Writing in place would lose every account when the process dies or the
    // disk fills half-way; the old file is only replaced once the new one is
    // complete on disk.
    const std::string tempPath = path + ".tmp";
    // For example, "users.pro" is written first as "users.pro.tmp".
    int result = WriteUsersFileTo(tempPath, path);
    // PROFILES_CANNOT_OPEN means the temporary file was not opened, so it is left alone. For the
    // other failures, a leftover temporary is deleted (a missing one is ignored), leaving only the
    // previous file.
    if (result != PROFILES_OK && result != PROFILES_CANNOT_OPEN) RemoveQuietly(tempPath);
    return result;
}

bool CProfiles::EncodeUsersFile(std::string& content, std::string& error) const {
    // The buffer is cleared first so it holds exactly one file image, starting with the version
    // word.
    content.clear();
    auto version = usersfile::EncodeVersion(usersfile::kCurrentVersion);
    content.append(reinterpret_cast<const char*>(version.data()), version.size());
    for (const auto& profile : m_profiles) {
        const auto& roots = profile.GetRoots();
        // The count is stored in 16 signed bits; more would corrupt every
        // account after this one.
        if (roots.size() > static_cast<size_t>(INT16_MAX)) {
            // The first account over the limit stops the encoding, and the caller writes nothing
            // for any account.
            error = "Error Saving User file : Too many directories in account " + profile.GetName();
            return false;
        }
        // The header carries the directory count that ReadUsersFile uses to know how many records
        // follow.
        auto header = usersfile::EncodeHeader(profile, static_cast<int16_t>(roots.size()));
        content.append(reinterpret_cast<const char*>(header.data()), header.size());
        for (const auto& directory : roots) {
            auto record = usersfile::EncodeDirectory(directory);
            content.append(reinterpret_cast<const char*>(record.data()), record.size());
        }
    }
    return true;
}

int CProfiles::WriteUsersFileTo(const std::string& tempPath, const std::string& path) {
    std::string content, formatError;
    // Encoding runs before any file is opened, so a format error leaves the file at `path`
    // untouched.
    if (!EncodeUsersFile(content, formatError)) {
        SetError(formatError);
        return PROFILES_IO_FAILURE;
    }
    CFileWrapper file;
    if (!file.Open(tempPath.c_str(), FILE_ACCESS_WRITE | FILE_CREATE, kUsersFileMode)) {
        SetError("Unable to open users file : " + SystemText(file.GetLastError(), kSystemTextMax));
        return PROFILES_CANNOT_OPEN;
    }
    try {
        file.Write(content.data(), content.size());
        file.Flush();
        // Flushing and closing before the rename means the name `path` only ever refers to a
        // complete file. The errno from rename is wrapped so that it is reported like the other
        // I/O errors.
        if (!file.Close()) throw CFileWrapperException(file.GetLastError());
        if (::rename(tempPath.c_str(), path.c_str()) != 0) throw CFileWrapperException(static_cast<uint32_t>(errno));
    } catch (const CFileWrapperException& e) {
        SetError("Error Saving User file : " + SystemText(e, kSystemTextMax));
        return PROFILES_IO_FAILURE;
    } catch (const std::exception& e) {
        SetError(std::string("Error Saving User file : ") + e.what());
        return PROFILES_IO_FAILURE;
    }
    // Syncing the parent folder puts the rename on disk, not only the file's data.
    platform::SyncFolder(platform::ParentFolder(path));
    return PROFILES_OK;
}

uint64_t CProfiles::StageSave() {
    // Without a store path nothing is encoded, and the ticket is 0.
    if (m_storePath.empty()) return 0;
    std::string content, error;
    // Encoding runs while the caller holds ProfilesLock, so the staged bytes are a consistent
    // snapshot of the list; only the disk write happens after the lock is released.
    if (!EncodeUsersFile(content, error)) {
        VLOG_ERROR("Server", "Profile Save Error");
        VLOG_ERROR("Server", error.substr(0, 256));
        // kStageFailed carries the failure to CommitSave, which then returns false without calling
        // the writer.
        return kStageFailed;
    }
    // The encoded bytes are moved into the writer, which returns the ticket that CommitSave waits
    // on.
    return m_saver.Stage(m_storePath, std::move(content));
}

bool CProfiles::CommitSave(uint64_t ticket) {
    if (ticket == kStageFailed) return false;
    platform::CReplaceFileError error;
    if (m_saver.Commit(ticket, &error)) return true;
    // A failure at the create step gets the same wording as WriteUsersFile's open failure, and any
    // other step gets the save wording. Both cut the error number's text to 511 bytes, and the log
    // lines are cut to 256.
    const std::string text = error.step == platform::CReplaceFileError::Create
                                 ? "Unable to open users file : " + SystemText(static_cast<uint32_t>(error.error),
                                                                               kSystemTextMax)
                                 : "Error Saving User file : " + SystemText(static_cast<uint32_t>(error.error),
                                                                            kSystemTextMax);
    VLOG_ERROR("Server", "Profile Save Error");
    VLOG_ERROR("Server", text.substr(0, 256));
    return false;
}

// Staging must happen before the unlock so the snapshot includes the caller's change. Committing
// after the unlock lets other threads use the list while the disk write runs.
bool SaveProfilesChange(ProfilesLock& lock, CProfiles& profiles) {
    const uint64_t ticket = profiles.StageSave();
    lock.unlock();
    return profiles.CommitSave(ticket);
}

int CProfiles::ConvertUsersFile(const std::string& path) {
    CFileWrapper old;
    // A file that cannot be opened counts as nothing to convert and reports success.
    if (!old.Open(path.c_str(), FILE_ACCESS_READ | FILE_SEQUENTIAL)) return PROFILES_OK;  // nothing to convert

    // The temporary file lives beside the users file so that the final rename
    // stays within one file system and does not depend on the current folder.
    std::string folder = std::filesystem::path(path).parent_path().string();
    // The temporary file sits next to the users file: "data/users.pro" uses "data/filepro.tmp",
    // and a bare "users.pro" uses "./filepro.tmp".
    const std::string tempPath = platform::JoinPath(folder.empty() ? "." : folder, "filepro.tmp");
    // This records whether this call created the temporary file, so the exception path below
    // removes it only then.
    bool tempCreated = false;
    try {
        const int32_t version = ReadVersion(old);
        // Only the current version returns early. Every other value, including -1 for a file too
        // short to hold a version word, goes on to OldHeaderSize.
        if (version == usersfile::kCurrentVersion) return PROFILES_OK;

        CFileWrapper out;
        if (!out.Open(tempPath.c_str(), FILE_ACCESS_WRITE | FILE_CREATE, kUsersFileMode)) {
            SetError("Unable to create temporary profile file. Conversion failed.");
            return PROFILES_CANNOT_CREATE;
        }
        tempCreated = true;
        const size_t headerSize = usersfile::OldHeaderSize(version);
        // A header size of 0 marks a version that cannot be converted; the still-empty temporary
        // file is closed and removed before the failure is reported.
        if (headerSize == 0) {
            out.Close();
            RemoveQuietly(tempPath);
            SetError("Unable to convert old profile file. Conversion failed. Your version of Vantrell may be to "
                     "old to convert the profiles file.");
            return PROFILES_IO_FAILURE;
        }

        auto newVersion = usersfile::EncodeVersion(usersfile::kCurrentVersion);
        out.Write(newVersion.data(), newVersion.size());
        std::vector<unsigned char> oldHeader(headerSize);
        for (;;) {
            // The buffer is zeroed on each pass so no bytes of the previous account remain.
            std::fill(oldHeader.begin(), oldHeader.end(), 0);
            // A short header read ends the conversion as the end of the file does, and the
            // accounts converted so far are kept.
            if (ReadFull(old, oldHeader.data(), headerSize) < headerSize) break;
            // ConvertHeader returns the current-format header, the number of old directory records
            // that follow, and a permissions value that is passed to each record's conversion.
            auto converted = usersfile::ConvertHeader(version, oldHeader.data());
            out.Write(converted.header.data(), converted.header.size());
            for (int i = 0; i < converted.directoryCount; ++i) {
                unsigned char oldRecord[usersfile::kOldDirectorySize] = {};
                if (ReadFull(old, oldRecord, sizeof(oldRecord)) == 0) continue;
                auto record = usersfile::ConvertDirectory(version, oldRecord, converted.permissions);
                out.Write(record.data(), record.size());
            }
        }
        out.Flush();
        if (!out.Close()) throw CFileWrapperException(out.GetLastError());
        // The old file is closed before it is linked or renamed.
        old.Close();

        // The old file is kept under the backup name. A hard link keeps it
        // under both names until the new file has taken its place, so there is
        // no moment without a users file; where links are not possible it is
        // moved, and moved back if the new file cannot follow.
        const std::string backup = usersfile::BackupName(path, std::time(nullptr));
        // link adds the backup name to the same file and leaves `path` in place.
        bool linked = ::link(path.c_str(), backup.c_str()) == 0;
        bool moved = false;
        if (!linked) {
            // An existing backup name (EEXIST) aborts the conversion instead of being overwritten
            // by rename. Any other link failure falls back to moving the old file away, and a
            // failure of that move also aborts.
            if (errno == EEXIST || ::rename(path.c_str(), backup.c_str()) != 0) {
                RemoveQuietly(tempPath);
                SetError("Unable to rename old profile file. Conversion failed.");
                return PROFILES_IO_FAILURE;
            }
            moved = true;
        }
        // The rename replaces `path` in one step; after a successful link, the old data is still
        // reachable under the backup name.
        if (::rename(tempPath.c_str(), path.c_str()) != 0) {
            // On failure the swap is undone. A linked backup is only an extra name and is removed,
            // while a moved backup is moved back; if that move fails, only a log line records it.
            if (linked) RemoveQuietly(backup);
            if (moved && ::rename(backup.c_str(), path.c_str()) != 0)
                VLOG_ERROR("Server", "Unable to move " << backup << " back to " << path);
            RemoveQuietly(tempPath);
            SetError("Unable to rename new profile file. Conversion failed.");
            return PROFILES_IO_FAILURE;
        }
        platform::SyncFolder(platform::ParentFolder(path));
        VLOG_SYSTEM("Server", "Converted users file from version " << version << "; the old file is kept as "
                                                                   << backup);
        return PROFILES_OK;
    } catch (const CFileWrapperException& e) {
        SetError("Error Converting old profile : " + SystemText(e, kConversionSystemTextMax));
    } catch (const std::exception& e) {
        SetError(std::string("Error Converting old profile : ") + e.what());
    }
    // This line is reached only from the handlers; the earlier returns either clean up themselves
    // or happen before the temporary file exists.
    if (tempCreated) RemoveQuietly(tempPath);
    return PROFILES_IO_FAILURE;
}
