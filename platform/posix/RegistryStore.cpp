/*
 * Keeps a hierarchical settings store of named values under keys in a line-based text file.
 * CRegistryData holds the keys in a map indexed by lower-cased path, parses the file text and
 * formats it back, and CRegistryStore ties one root to its file. Every read takes a fresh Snapshot
 * by parsing the whole file, so it sees changes made by other processes. Every change goes through
 * Transact, which takes an exclusive flock on a sibling lock file, rereads the file, applies the
 * change and replaces the file whole only when something changed. A broken or unreadable file is
 * logged once per problem and read as empty, and a corrupt file is moved aside before the next
 * write.
 */
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "platform/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Must be the first line that is not blank or a comment; Parse rejects the file otherwise, and
// Format writes it first.
const char kHeader[] = "Vantrell Settings Store 1";
// Relative to the program folder; the user store is relative to the user configuration folder
// instead.
const char kMachineStoreName[] = "registry/machine.reg";
const char kUserStoreName[] = "user.reg";

// Keys are found without regard to ASCII case because the map is indexed by these lowered pieces.
std::vector<std::string> LowerAll(const std::vector<std::string>& path) {
    std::vector<std::string> out;
    out.reserve(path.size());
    for (const auto& piece : path) out.push_back(LowerAscii(piece));
    return out;
}

// Key names end up on a section line of the file; control bytes would break
// the line structure, so such names are refused.
bool ValidKeyPath(const std::vector<std::string>& path) {
    // Only key pieces are checked here; value names and text are escaped by Quote instead.
    for (const auto& piece : path)
        for (unsigned char c : piece)
            if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string Trim(const std::string& text) {
    // Only spaces and tabs are trimmed, and an all-blank line becomes empty.
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Quoted text: backslash, quote, CR, LF and tab by name, other control bytes
// and bytes that are not part of well-formed UTF-8 as \xNN, everything else
// as it is (so the file stays valid UTF-8 for editors).
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // Control bytes are written as two hex digits, high nibble first.
            out += HexDigit(c >> 4);
            out += HexDigit(c);
        } else if (c >= 0x80) {
            // A length of 0 marks a byte that does not start a well-formed sequence. Such a byte
            // is escaped on its own, and the scan continues with the next byte.
            size_t length = Utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\\x";
                out += HexDigit(c >> 4);
                out += HexDigit(c);
            } else {
                // A well-formed sequence is copied whole, and i skips past it.
                out.append(text, i, length);
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

// Reads a quoted text starting at line[pos] == '"'; leaves pos after the
// closing quote. Throws std::runtime_error with a description.
std::string Unquote(const std::string& line, size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') throw std::runtime_error("a quoted text was expected");
    ++pos;
    std::string out;
    while (pos < line.size()) {
        char c = line[pos++];
        // An unescaped quote ends the text, leaving pos just past it.
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the loop and is reported as an unclosed text.
        if (pos >= line.size()) break;
        char e = line[pos++];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'x': {
                int high = pos < line.size() ? HexDigitValue(line[pos]) : -1;
                int low = pos + 1 < line.size() ? HexDigitValue(line[pos + 1]) : -1;
                if (high < 0 || low < 0) throw std::runtime_error("\\x must be followed by two hex digits");
                // Two digits give one byte: for example, \x7f gives 7*16+15 = 127.
                out += static_cast<char>(high * 16 + low);
                pos += 2;
                break;
            }
            default:
                throw std::runtime_error(std::string("unknown escape \\") + e);
        }
    }
    throw std::runtime_error("the quoted text is not closed");
}

void SkipBlanks(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
}

// --- files ------------------------------------------------------------------

using platform::CUniqueFd;
using platform::ParentFolder;

[[noreturn]] void ThrowErrno(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + ErrorText(err));
}

// Replaces `path` by a file holding `text` so that readers see either the
// old or the new content, never a part of it, also across a crash. New files
// are readable by the owner only: the store holds key passwords and the
// administration password digest.
void ReplaceFile(const std::string& path, const std::string& text) {
    platform::CReplaceFileError error;
    if (platform::ReplaceFileContents(path, text, 0600, &error)) return;
    switch (error.step) {
    // Each failing step gets its own message; from the write step on, the message names the
    // temporary file.
    case platform::CReplaceFileError::Create: ThrowErrno("creating a temporary file beside " + path, error.error);
    case platform::CReplaceFileError::Write: ThrowErrno("writing " + error.tempPath, error.error);
    case platform::CReplaceFileError::Flush: ThrowErrno("flushing " + error.tempPath, error.error);
    case platform::CReplaceFileError::Close: ThrowErrno("closing " + error.tempPath, error.error);
    case platform::CReplaceFileError::Rename: ThrowErrno("replacing " + path, error.error);
    }
    // Reached only for a step value outside the listed ones.
    ThrowErrno("replacing " + path, error.error);
}

std::string TimeStamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    // Produces names of the form path.corrupt-YYYYMMDD-HHMMSS, with the local time down to the
    // second.
    std::strftime(buffer, sizeof(buffer), "%Y%m%d-%H%M%S", &local);
    return buffer;
}

// Renames a store file that does not parse out of the way, so that the next
// write does not destroy what an operator may want to repair. Returns the
// new name.
std::string MoveAside(const std::string& path) {
    std::string base = path + ".corrupt-" + TimeStamp();
    std::string name = base;
    // Several moves within one second get -1, -2 and so on; once 1000 numbered names are taken,
    // the move throws instead.
    for (int i = 1; ::access(name.c_str(), F_OK) == 0; ++i) {
        if (i > 1000) throw std::runtime_error("no free name to keep " + path + " aside");
        name = base + "-" + std::to_string(i);
    }
    if (::rename(path.c_str(), name.c_str()) != 0) ThrowErrno("renaming " + path + " aside", errno);
    return name;
}

// Problems with a store file are logged once per file and content, not on
// every read of every value.
std::mutex g_reportLock;
// Holds the last problem reported for each file, so that a repeat of the same problem stays
// silent.
std::map<std::string, std::string> g_reported;  // file -> what was reported

bool FirstReport(const std::string& file, const std::string& what) {
    std::lock_guard<std::mutex> guard(g_reportLock);
    auto it = g_reported.find(file);
    if (it != g_reported.end() && it->second == what) return false;
    g_reported[file] = what;
    return true;
}

void ForgetReport(const std::string& file) {
    std::lock_guard<std::mutex> guard(g_reportLock);
    g_reported.erase(file);
}

void ReportCorrupt(const std::string& file, const std::string& text, int line, const std::string& error) {
    // The report key includes a hash of the content. Rereading the same broken text stays silent,
    // while an edited but still broken file is reported again.
    if (!FirstReport(file, "corrupt:" + std::to_string(std::hash<std::string>()(text)))) return;
    VLOG_ERROR("Server", "Settings store " << file << " is not valid at line " << line << ": " << error
                                           << "; it is read as empty and the defaults apply");
}

void ReportUnreadable(const std::string& file, int err) {
    // Keyed by errno, so a different error on the same file is reported anew.
    if (!FirstReport(file, "errno:" + std::to_string(err))) return;
    VLOG_ERROR("Server", "Settings store " << file << " cannot be read: " << ErrorText(err)
                                           << "; the defaults apply");
}

}  // namespace

// --- roots, values, paths ----------------------------------------------------

RegistryRoot RegistryRootFromName(const std::string& name) {
    // Root names compare without case; any other name gives None, for which RegistryStoreFile has
    // no file.
    if (EqualsNoCase(name, "HKEY_LOCAL_MACHINE")) return RegistryRoot::LocalMachine;
    if (EqualsNoCase(name, "HKEY_CURRENT_USER")) return RegistryRoot::CurrentUser;
    return RegistryRoot::None;
}

const char* RegistryRootName(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
        case RegistryRoot::CurrentUser: return "HKEY_CURRENT_USER";
        default: return "";
    }
}

std::string RegistryStoreFile(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::LocalMachine: return JoinPath(GetProgramFolder(), kMachineStoreName);
        case RegistryRoot::CurrentUser: return JoinPath(GetUserConfigFolder(), kUserStoreName);
        default: return std::string();
    }
}

RegValue RegValue::Dword(uint32_t value) {
    RegValue v;
    v.type = RegType::Dword;
    v.dword = value;
    return v;
}

RegValue RegValue::String(std::string text, RegType type) {
    RegValue v;
    v.type = type;
    v.data = std::move(text);
    return v;
}

RegValue RegValue::Binary(const void* bytes, size_t length) {
    RegValue v;
    v.type = RegType::Binary;
    // A zero length leaves data empty without reading bytes.
    if (length) v.data.assign(static_cast<const char*>(bytes), length);
    return v;
}

bool RegValue::operator==(const RegValue& other) const {
    if (type != other.type) return false;
    // Dword values compare only the number; text and binary values compare the bytes in data.
    return type == RegType::Dword ? dword == other.dword : data == other.data;
}

std::vector<std::string> SplitKeyPath(const std::string& path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string ExpandEnvironmentReferences(const std::string& text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        // Text between a pair of % signs names an environment variable: with HOME set to /home/u,
        // %HOME%/x gives /home/u/x.
        size_t open = text.find('%', pos);
        if (open == std::string::npos) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(text, pos, open - pos);
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            pos = close + 1;
        } else if (name.empty()) {
            out += "%%";
            pos = close + 1;
        } else {
            // Not set: the reference stays, and its closing "%" may not start
            // another one.
            out.append(text, open, close - open + 1);
            // For example, %NOPE%%HOME% keeps %NOPE% and then still expands %HOME%.
            pos = close + 1;
        }
    }
    // Text after the last reference, including an unpaired %, is copied unchanged.
    out.append(text, pos, std::string::npos);
    return out;
}

// --- CRegistryData -------------------------------------------------------------

bool CRegistryData::KeyExists(const std::vector<std::string>& path) const {
    // The empty path is the root, which counts as existing without being in the map.
    return path.empty() || m_keys.count(LowerAll(path)) != 0;
}

const CRegistryData::Key* CRegistryData::FindKey(const std::vector<std::string>& path) const {
    auto it = m_keys.find(LowerAll(path));
    return it == m_keys.end() ? nullptr : &it->second;
}

// Walks the path one piece at a time and creates each missing ancestor, so every stored key has
// all its parents in the map. created reports whether any piece was new.
CRegistryData::Key& CRegistryData::CreateKey(const std::vector<std::string>& path, bool* created) {
    if (created) *created = false;
    std::vector<std::string> lower;
    std::vector<std::string> written;
    Key* key = nullptr;
    for (const auto& piece : path) {
        lower.push_back(LowerAscii(piece));
        auto it = m_keys.find(lower);
        if (it == m_keys.end()) {
            // A new key keeps the case of its own name and its parent's path.
            written.push_back(piece);
            Key fresh;
            fresh.components = written;
            it = m_keys.emplace(lower, std::move(fresh)).first;
            if (created) *created = true;
        } else {
            // An existing key supplies the stored spelling of the path so far, so asking for it in
            // another case does not rename it.
            written = it->second.components;
        }
        key = &it->second;
    }
    // An empty path has no key to return, because the root takes no values.
    if (!key) throw std::logic_error("the root holds no values");
    return *key;
}

bool CRegistryData::DeleteTree(const std::vector<std::string>& path, bool keepKey) {
    const LowerPath lower = LowerAll(path);
    // A missing key gives false and changes nothing, while the empty path always proceeds and
    // matches every key.
    if (!path.empty() && !m_keys.count(lower)) return false;
    for (auto it = m_keys.begin(); it != m_keys.end();) {
        const auto& k = it->first;
        // A prefix match on lower-cased pieces, so it covers the key itself and everything beneath
        // it.
        bool below = k.size() >= lower.size() && std::equal(lower.begin(), lower.end(), k.begin());
        // With keepKey the key itself stays with its values cleared, while its subkeys are still
        // removed.
        if (below && k.size() == lower.size() && keepKey) {
            it->second.values.clear();
            ++it;
        } else if (below) {
            it = m_keys.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

std::vector<std::string> CRegistryData::Subkeys(const std::vector<std::string>& path) const {
    const LowerPath lower = LowerAll(path);
    std::vector<std::string> names;
    for (const auto& [k, key] : m_keys) {
        // Only direct children, one piece longer than the path, are listed, each in its stored
        // case and in the map's order.
        if (k.size() == lower.size() + 1 && std::equal(lower.begin(), lower.end(), k.begin()))
            names.push_back(key.components.back());
    }
    return names;
}

const RegValue* CRegistryData::GetValue(const std::vector<std::string>& path, const std::string& name) const {
    const Key* key = FindKey(path);
    if (!key) return nullptr;
    for (const auto& v : key->values)
        if (EqualsNoCase(v.name, name)) return &v.value;
    return nullptr;
}

bool CRegistryData::SetValue(Key& key, const std::string& name, const RegValue& value) {
    for (auto& v : key.values) {
        if (EqualsNoCase(v.name, name)) {
            // Returns false for an unchanged value, so Transact can skip rewriting the file.
            if (v.value == value) return false;
            v.value = value;
            return true;
        }
    }
    // A new name keeps the case it was given and goes after the existing values.
    key.values.push_back({name, value});
    return true;
}

bool CRegistryData::DeleteValue(Key& key, const std::string& name) {
    auto it = std::find_if(key.values.begin(), key.values.end(),
                           [&](const Value& v) { return EqualsNoCase(v.name, name); });
    if (it == key.values.end()) return false;
    key.values.erase(it);
    return true;
}

// Any failure clears all keys and reports the 1-based line where it happened, so either the whole
// file is read or nothing of it is kept.
bool CRegistryData::Parse(const std::string& text, RegistryRoot root, int* errorLine, std::string* error) {
    m_keys.clear();
    std::vector<std::string> lines;
    // Splits on LF and drops a CR before it, so CRLF files read the same. The text after the last
    // LF gives one more line, which may be empty.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    if (!lines.empty() && lines[0].compare(0, 3, "\xef\xbb\xbf") == 0) lines[0].erase(0, 3);

    const std::string rootName = RegistryRootName(root);
    bool headerSeen = false;
    bool inRootSection = false;
    Key* current = nullptr;
    size_t i = 0;
    try {
        for (; i < lines.size(); ++i) {
            const std::string line = Trim(lines[i]);
            // Blank lines and lines starting with ; or # are skipped, also before the header.
            if (line.empty() || line[0] == ';' || line[0] == '#') continue;
            if (!headerSeen) {
                if (line != kHeader)
                    throw std::runtime_error(std::string("the first line must be \"") + kHeader + "\"");
                headerSeen = true;
                continue;
            }
            if (line[0] == '[') {
                if (line.back() != ']') throw std::runtime_error("a key line must end with ']'");
                std::vector<std::string> path = SplitKeyPath(line.substr(1, line.size() - 2));
                // The first piece must name this file's root; a section under any other root fails
                // the whole file.
                if (path.empty() || !EqualsNoCase(path[0], rootName))
                    throw std::runtime_error("a key of this file must begin with " + rootName);
                path.erase(path.begin());
                if (!ValidKeyPath(path)) throw std::runtime_error("a key name holds a control character");
                // A section naming only the root is accepted but takes no values, so current is
                // null then.
                inRootSection = path.empty();
                // Keys are created as their sections appear, so an empty section still yields a
                // key, and a section repeated later adds to the same key.
                current = inRootSection ? nullptr : &CreateKey(path);
                continue;
            }
            if (line[0] != '"')
                throw std::runtime_error("expected a key in [brackets], a \"name\"=value line or a comment");
            size_t pos = 0;
            std::string name = Unquote(line, pos);
            SkipBlanks(line, pos);
            if (pos >= line.size() || line[pos] != '=') throw std::runtime_error("'=' must follow the value name");
            ++pos;
            SkipBlanks(line, pos);
            RegValue value;
            std::string rest = line;
            if (pos < line.size() && line[pos] == '"') {
                value = RegValue::String(Unquote(line, pos));
            } else if (StartsWithNoCase(line, pos, "expand:")) {
                pos += 7;
                SkipBlanks(line, pos);
                value = RegValue::String(Unquote(line, pos), RegType::ExpandSz);
            } else if (StartsWithNoCase(line, pos, "dword:")) {
                pos += 6;
                size_t begin = pos;
                uint32_t number = 0;
                // At most eight hex digits are read, and a ninth digit fails the check below, so
                // every dword fits 32 bits: dword:0000002a gives 42.
                while (pos < line.size() && HexDigitValue(line[pos]) >= 0 && pos - begin < 8)
                    number = number * 16 + static_cast<uint32_t>(HexDigitValue(line[pos++]));
                if (pos == begin || (pos < line.size() && HexDigitValue(line[pos]) >= 0))
                    throw std::runtime_error("dword: must be followed by 1 to 8 hex digits");
                value = RegValue::Dword(number);
            } else if (StartsWithNoCase(line, pos, "hex:")) {
                pos += 4;
                std::string list = line.substr(pos);
                // A long byte list may continue on the next lines after a
                // trailing backslash.
                while (!list.empty() && list.back() == '\\' && i + 1 < lines.size()) {
                    list.pop_back();
                    list += Trim(lines[++i]);
                }
                value.type = RegType::Binary;
                std::string bytes;
                // hex: with nothing after it gives an empty binary value.
                if (!Trim(list).empty()) {
                    size_t start = 0;
                    for (;;) {
                        size_t comma = list.find(',', start);
                        std::string piece =
                            Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                        // Each piece must be one or two hex digits; an empty piece, from a doubled
                        // or trailing comma, fails.
                        if (piece.empty() || piece.size() > 2 || HexDigitValue(piece[0]) < 0 ||
                            (piece.size() == 2 && HexDigitValue(piece[1]) < 0))
                            throw std::runtime_error("hex: must be followed by bytes such as 0a,ff,3c");
                        int byte = HexDigitValue(piece[0]);
                        if (piece.size() == 2) byte = byte * 16 + HexDigitValue(piece[1]);
                        bytes += static_cast<char>(byte);
                        if (comma == std::string::npos) break;
                        start = comma + 1;
                    }
                }
                value.data = std::move(bytes);
                // The list ran to the end of the line, so nothing is left to check.
                pos = line.size();
            } else {
                throw std::runtime_error("a value must be \"text\", expand:\"text\", dword:hex digits or hex:bytes");
            }
            SkipBlanks(line, pos);
            if (pos != line.size()) throw std::runtime_error("unexpected text after the value");
            // Checked after the value is parsed, so a syntax error in the same line is reported
            // first.
            if (!current)
                throw std::runtime_error(inRootSection ? "the root key holds no values"
                                                       : "a value must follow a key in [brackets]");
            // A later line with the same name replaces the earlier value.
            SetValue(*current, name, value);
        }
    } catch (const std::exception& e) {
        m_keys.clear();
        // i is where the exception came from, so i + 1 is the line number as an editor shows it.
        if (errorLine) *errorLine = static_cast<int>(i + 1);
        if (error) *error = e.what();
        return false;
    }
    return true;
}

std::string CRegistryData::Format(RegistryRoot root) const {
    std::string out = kHeader;
    out += "\n; Settings of Vantrell FTP Server. The server rewrites this file on every change;\n"
           "; comments are not kept.\n";
    // Keys are written in the map's order of lower-cased paths, each with the spelling it was
    // stored with. Comments and the original line order are not kept.
    for (const auto& [lower, key] : m_keys) {
        out += "\n[";
        out += RegistryRootName(root);
        for (const auto& piece : key.components) {
            out += '\\';
            out += piece;
        }
        out += "]\n";
        for (const auto& v : key.values) {
            out += Quote(v.name);
            out += '=';
            switch (v.value.type) {
                case RegType::Dword: {
                    char buffer[16];
                    // Dwords are always written with eight digits, which is the most Parse accepts
                    // back.
                    std::snprintf(buffer, sizeof(buffer), "%08x", v.value.dword);
                    out += "dword:";
                    out += buffer;
                    break;
                }
                case RegType::Sz: out += Quote(v.value.data); break;
                case RegType::ExpandSz:
                    out += "expand:";
                    out += Quote(v.value.data);
                    break;
                case RegType::Binary:
                    out += "hex:";
                    // All bytes go on one line, written as two hex digits each and separated by
                    // commas.
                    for (size_t k = 0; k < v.value.data.size(); ++k) {
                        unsigned char c = static_cast<unsigned char>(v.value.data[k]);
                        if (k) out += ',';
                        out += HexDigit(c >> 4);
                        out += HexDigit(c);
                    }
                    break;
            }
            out += '\n';
        }
    }
    return out;
}

// --- CRegistryStore -----------------------------------------------------------

CRegistryStore::CRegistryStore(RegistryRoot root) : m_root(root), m_file(RegistryStoreFile(root)) {}

CRegistryData CRegistryStore::Snapshot() const {
    CRegistryData data;
    // An invalid store, a missing file and an unreadable file all give an empty snapshot, so
    // readers fall back to their defaults.
    if (!IsValid()) return data;
    std::string text;
    int err = 0;
    switch (ReadWholeFile(m_file, text, err)) {
        case FileState::Missing: return data;
        case FileState::Unreadable: ReportUnreadable(m_file, err); return data;
        case FileState::Ok: break;
    }
    int line = 0;
    std::string error;
    // Parse has already cleared the keys on failure, so a corrupt file also gives an empty
    // snapshot.
    if (!data.Parse(text, m_root, &line, &error)) ReportCorrupt(m_file, text, line, error);
    return data;
}

bool CRegistryStore::KeyExists(const std::string& key) const {
    // Each query reads and parses the whole file again.
    return IsValid() && Snapshot().KeyExists(SplitKeyPath(key));
}

std::optional<RegValue> CRegistryStore::GetValue(const std::string& key, const std::string& name) const {
    if (!IsValid()) return std::nullopt;
    CRegistryData data = Snapshot();
    const RegValue* value = data.GetValue(SplitKeyPath(key), name);
    if (!value) return std::nullopt;
    return *value;
}

std::vector<std::string> CRegistryStore::Subkeys(const std::string& key) const {
    if (!IsValid()) return {};
    return Snapshot().Subkeys(SplitKeyPath(key));
}

bool CRegistryStore::CreateKey(const std::string& key) {
    const auto path = SplitKeyPath(key);
    if (!IsValid() || !ValidKeyPath(path)) return false;
    // An existing key skips the lock and the rewrite; the empty path is the root and always
    // exists.
    if (path.empty() || Snapshot().KeyExists(path)) return true;
    return Transact([&](CRegistryData& data, bool& changed) {
        data.CreateKey(path, &changed);
        return true;
    });
}

bool CRegistryStore::ApplyChanges(const std::string& key, const std::vector<RegChange>& changes) {
    const auto path = SplitKeyPath(key);
    // Changes need a key below the root, because the root holds no values.
    if (!IsValid() || path.empty() || !ValidKeyPath(path)) return false;
    return Transact([&](CRegistryData& data, bool& changed) {
        CRegistryData::Key& k = data.CreateKey(path, &changed);
        for (const auto& change : changes) {
            if (change.value)
                changed |= CRegistryData::SetValue(k, change.name, *change.value);
            else
                changed |= CRegistryData::DeleteValue(k, change.name);
        }
        return true;
    });
}

bool CRegistryStore::DeleteTree(const std::string& key, bool keepKey) {
    const auto path = SplitKeyPath(key);
    if (!IsValid()) return false;
    return Transact([&](CRegistryData& data, bool& changed) {
        // Deleting a missing key returns false and writes nothing.
        changed = data.DeleteTree(path, keepKey);
        return changed;
    });
}

bool CRegistryStore::Transact(const std::function<bool(CRegistryData& data, bool& changed)>& change) {
    if (!IsValid()) return false;
    try {
        const std::string folder = ParentFolder(m_file);
        // The store folder is created first, so the first write works even where no folder exists
        // yet.
        if (!MakeFolders(folder)) ThrowErrno("creating " + folder, errno);
        const std::string lockName = m_file + ".lock";
        // The lock lives in its own file because the store is replaced by rename, and a lock on
        // the store file would stay on the replaced file.
        CUniqueFd lock(::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock.Get() < 0) ThrowErrno("opening " + lockName, errno);
        // Retries on EINTR and blocks until any other holder of the same lock file releases it.
        while (::flock(lock.Get(), LOCK_EX) != 0)
            if (errno != EINTR) ThrowErrno("locking " + lockName, errno);

        // Another process may have changed the file since it was last read:
        // the change is applied to what is there now.
        std::string text;
        int err = 0;
        CRegistryData data;
        switch (ReadWholeFile(m_file, text, err)) {
            // A missing file starts from an empty store.
            case FileState::Missing: break;
            case FileState::Unreadable:
                ReportUnreadable(m_file, err);
                VLOG_ERROR("Server", "Settings store " << m_file << " is not changed, because it cannot be read");
                // An unreadable file is left alone, since its content is unknown and a rewrite
                // would destroy it.
                return false;
            case FileState::Ok: {
                int line = 0;
                std::string error;
                if (!data.Parse(text, m_root, &line, &error)) {
                    ReportCorrupt(m_file, text, line, error);
                    // The corrupt file is renamed before the rewrite can replace it. Its report is
                    // then forgotten, so any problem with the new file is logged again.
                    std::string backup = MoveAside(m_file);
                    ForgetReport(m_file);
                    VLOG_ERROR("Server", "Settings store " << m_file << " could not be read and was kept as "
                                                           << backup << "; a new store is started");
                }
                break;
            }
        }
        bool changed = false;
        bool result = change(data, changed);
        // The file is rewritten only when the change reported a difference, and the lock stays
        // held until the replacement is done.
        if (changed) ReplaceFile(m_file, data.Format(m_root));
        return result;
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unable to write settings store " << m_file << ": " << e.what());
        // Any failure, including those thrown by ReplaceFile or MoveAside, is logged and gives
        // false.
        return false;
    }
}

}  // namespace platform
