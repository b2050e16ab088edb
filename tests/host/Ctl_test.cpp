// vantrellctl: every command on a temporary program folder, its results read
// back through the server's own classes; bad input refused with a clear error
// and no change to any file; every change refused while the server holds the
// folder's lock, reading still allowed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "accounts/IPBlockList.h"
#include "accounts/Profiles.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "core/Statistics.h"
#include "core/UISettings.h"
#include "host/Ctl.h"
#include "host/InstanceLock.h"
#include "platform/RegistryStore.h"
#include "ChildProcess.h"
#include "support/BadAccountNames.h"
#include "support/Sandbox.h"

namespace {

using platform::RegistryRoot;
using platform::RegType;

// The settings store's key under the local machine root. Stored and the direct writes append "\\"
// and a key name to it.
const std::string kBase = "Software\\Vantrell FTP Server\\Vantrell FTP Server";

// The outcome of one in-process call: exit status and the text written to each stream.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Each test gets a new sandbox as its program folder. m_home is declared before m_env, so it
// already exists when the initializer reads its path.
class CtlTest : public ::testing::Test {
protected:
    CtlTest() : m_env("VANTRELL_HOME", m_home.Path()) {}

    // --home is put first, so every command works in the sandbox. Input plays the part of standard
    // input, for example a password given as "-".
    Result Run(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--home", m_home.Path()});
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = RunCtl(args, in, out, err);
        return {status, out.str(), err.str()};
    }
    // The ASSERT fails the test but returns only from this helper. The calling test goes on to its
    // next line.
    void Ok(const std::vector<std::string>& args, const std::string& input = "") {
        Result r = Run(args, input);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Reads users.pro fresh on every call, so it sees what the last command wrote. The lookup by
    // name ignores case: the uppercase form finds the lowercase account. When nothing is found,
    // the result is a default profile and a recorded failure.
    UserProfile User(const std::string& name) {
        CProfiles profiles;
        EXPECT_EQ(profiles.ReadUsersFile(m_home.File("users.pro")), PROFILES_OK);
        UserProfile profile;
        EXPECT_TRUE(profiles.GetProfile(name, profile)) << name;
        return profile;
    }
    // Names in the order GetProfileList gives them, which the list command's output is compared
    // against.
    std::vector<std::string> UserNames() {
        CProfiles profiles;
        EXPECT_EQ(profiles.ReadUsersFile(m_home.File("users.pro")), PROFILES_OK);
        std::vector<std::string> names;
        for (const auto& p : profiles.GetProfileList()) names.push_back(p.GetName());
        return names;
    }
    // Reads a value directly from the settings store, bypassing the control program. Empty when
    // the key or the value is missing.
    std::optional<platform::RegValue> Stored(const std::string& key, const std::string& name) {
        return platform::CRegistryStore(RegistryRoot::LocalMachine).GetValue(kBase + "\\" + key, name);
    }
    // Every file of the program folder with its content.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        // Recurses through subfolders such as certificates and Stats, so a change anywhere in the
        // folder shows up.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_home.Path())) {
            if (!entry.is_regular_file()) continue;
            // The path relative to the folder: the sandbox path and the slash after it are cut
            // off.
            const std::string name = entry.path().string().substr(m_home.Path().size() + 1);
            // Lock files are left out of the snapshot, so only the folder's data files have to
            // stay unchanged.
            if (name == "vantrell.lock" || name.find(".lock") != std::string::npos) continue;
            files[name] = m_home.Read(name);
        }
        return files;
    }

    CSandbox m_home;
    CScopedEnv m_env;
};

// The cases show the rules: letters may be lowercase, a repeated letter sets its bit once, "-"
// alone means no permission, and an empty string, a space, an unknown letter or "--" are refused.
TEST(CtlHelpers, PermissionLetters) {
    struct Case {
        const char* letters;
        bool ok;
        uint32_t mask;
    } cases[] = {{"D", true, 0x01},      {"DU", true, 0x03},  {"durxcs", true, 0x9F}, {"S", true, 0x80},
                 {"-", true, 0},         {"DD", true, 0x01},  {"", false, 0},        {"Q", false, 0},
                 {"D U", false, 0},      {"DW", false, 0},    {"--", false, 0}};
    for (const Case& c : cases) {
        // The mask is preset to a nonzero value, so "D" giving exactly 0x01 shows the parser
        // overwrites the mask and does not OR into it.
        uint32_t mask = 0xdead;
        EXPECT_EQ(ParsePermissionLetters(c.letters, mask), c.ok) << c.letters;
        if (c.ok) {
            EXPECT_EQ(mask, c.mask) << c.letters;
        }
    }
    // Formatting always uses uppercase letters in the fixed order D U R X C S.
    EXPECT_EQ(FormatPermissionLetters(0x9F), "DURXCS");
    EXPECT_EQ(FormatPermissionLetters(0x20), "-") << "bits without a letter are not shown";
    std::string canonical;
    // An IPv6 address is rewritten to its shortest form. An out-of-range IPv4 part and a host name
    // are both refused.
    EXPECT_TRUE(CanonicalAddress("::0:1", canonical));
    EXPECT_EQ(canonical, "::1");
    EXPECT_FALSE(CanonicalAddress("10.0.0.256", canonical));
    EXPECT_FALSE(CanonicalAddress("example.com", canonical));
}

TEST_F(CtlTest, UserCommands) {
    // An anonymous account needs no password. Its maximum number of logins stays -1 when none is
    // given.
    Ok({"user", "add", "Anonymous", "--anonymous"});
    // "-" reads the password from standard input without its trailing newline, which is why the
    // account matches the password without "\n".
    Ok({"user", "add", "alice", "--password", "-", "--max-logins", "3", "--simple", "--disabled"}, "s3cret\n");
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"Anonymous", "alice"}));

    // Found although the name is written in a different case from the one it was added with.
    UserProfile alice = User("ALICE");
    EXPECT_TRUE(alice.PasswordMatches("s3cret"));
    EXPECT_EQ(alice.GetMaxLogins(), 3);
    EXPECT_EQ(alice.GetSimpleDirectories(), 1);
    EXPECT_EQ(alice.GetDisabled(), 1);
    EXPECT_EQ(alice.GetAnonymous(), 0);
    EXPECT_EQ(User("anonymous").GetAnonymous(), 1);
    EXPECT_EQ(User("anonymous").GetMaxLogins(), -1);

    Result list = Run({"user", "list"});
    EXPECT_EQ(list.out, "Anonymous\nalice\n");
    Result show = Run({"user", "show", "alice"});
    EXPECT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("Max logins: 3"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Disabled: yes"), std::string::npos) << show.out;

    Ok({"user", "passwd", "alice", "n3w"});
    EXPECT_TRUE(User("alice").PasswordMatches("n3w"));
    // Changing the password leaves the account's other fields as they were.
    EXPECT_EQ(User("alice").GetMaxLogins(), 3) << "a new password keeps the rest";

    Ok({"user", "rename", "alice", "carol"});
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"Anonymous", "carol"}));
    EXPECT_TRUE(User("carol").PasswordMatches("n3w"));
    // A rename that only changes case is accepted, not refused as a name that already exists.
    Ok({"user", "rename", "carol", "Carol"});
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"Anonymous", "Carol"})) << "a change of case is a rename";

    // The delete is given the old lowercase spelling and still removes the renamed account,
    // because lookup ignores case.
    Ok({"user", "delete", "carol"});
    EXPECT_EQ(UserNames(), (std::vector<std::string>{"Anonymous"}));
}

// Every password is set once by argument and once through standard input, then every printing
// command that could reveal it is run.
TEST_F(CtlTest, PasswordsAreNeverPrinted) {
    Result add = Run({"user", "add", "bob", "--password", "-"}, "hunter22\n");
    ASSERT_EQ(add.status, 0);
    Result passwd = Run({"user", "passwd", "bob", "-"}, "other44\n");
    ASSERT_EQ(passwd.status, 0);
    Ok({"setting", "set", "Settings", "SOAPPassword", "-"}, "adminpw\n");
    Ok({"setting", "set", "Settings", "ServerCertificatePassword", "keypw"});

    std::string all;
    for (auto args : std::vector<std::vector<std::string>>{{"user", "show", "bob"},
                                                          {"setting", "list"},
                                                          {"setting", "get", "Settings", "SOAPPassword"},
                                                          {"setting", "get", "Settings", "ServerCertificatePassword"}}) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        all += r.out + r.err;
    }
    for (const char* secret : {"hunter22", "other44", "adminpw", "keypw"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // Nor the digest.
    const auto digest = Sha1Digest("adminpw");
    std::string hex;
    for (unsigned char b : digest) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    EXPECT_EQ(all.find(hex.substr(0, 8)), std::string::npos);
    // A secret that has a value shows only "(set)"; an unset one shows a placeholder instead.
    EXPECT_EQ(Run({"setting", "get", "Settings", "SOAPPassword"}).out, "(set)\n");
    EXPECT_EQ(Run({"setting", "get", "Settings", "ServerCertificatePassword"}).out, "(set)\n");

    auto stored = Stored("Settings", "SOAPPassword");
    ASSERT_TRUE(stored);
    // The store holds the raw SHA-1 bytes of the administration password, not hex text.
    EXPECT_EQ(stored->data, std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_TRUE(User("bob").PasswordMatches("other44"));
}

TEST_F(CtlTest, RootCommands) {
    Ok({"user", "add", "ann", "--password", "pw"});
    Ok({"root", "add", "ann", "pub", "/srv/pub", "DU"});
    Ok({"root", "add", "ann", "all", "/srv/all", "durxcs"});
    Ok({"root", "add", "ann", "none", "/srv/none", "-"});
    auto roots = User("ann").GetRoots();
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].Name, "pub");
    EXPECT_EQ(roots[0].Path, "/srv/pub");
    // From the letters: D is the download bit and U the upload bit, so "DU" gives 0x03.
    EXPECT_EQ(roots[0].Permissions, uint32_t(AllowDownload | AllowUpload));
    EXPECT_EQ(roots[1].Permissions, 0x9Fu);
    EXPECT_EQ(roots[2].Permissions, 0u);

    // The directory name matches regardless of case and replaces the entry in place: it stays at
    // position 0 and keeps the count at 3.
    Ok({"root", "add", "ann", "PUB", "/srv/other", "D"});
    roots = User("ann").GetRoots();
    ASSERT_EQ(roots.size(), 3u) << "the same name replaces the directory";
    EXPECT_EQ(roots[0].Path, "/srv/other");
    EXPECT_EQ(roots[0].Permissions, 0x01u);
    // The show output prints each directory as its path, a tab and the formatted permission
    // letters.
    EXPECT_NE(Run({"user", "show", "ann"}).out.find("/srv/all\tDURXCS"), std::string::npos);

    Ok({"root", "remove", "ann", "all"});
    EXPECT_EQ(User("ann").GetRoots().size(), 2u);

    // A relative path is taken from where the command runs.
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
    Ok({"root", "add", "ann", "rel", "some/dir", "D"});
    VirtualDirectory rel;
    ASSERT_TRUE(User("ann").GetDirectory("rel", rel));
    EXPECT_EQ(rel.Path, std::string(cwd) + "/some/dir");

    // Simple mode keeps one directory.
    Ok({"user", "add", "sam", "--password", "pw", "--simple"});
    Ok({"root", "add", "sam", "home", "/srv/sam", "D"});
    // In simple mode a second directory is refused with status 1, and the first stays the only
    // one.
    Result second = Run({"root", "add", "sam", "more", "/srv/more", "D"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Simple mode"), std::string::npos) << second.err;
    EXPECT_EQ(User("sam").GetRoots().size(), 1u);
}

// vantrellctl knows every value of the settings table, under the key the
// table puts it in, in table order, with the table's default, and enforces
// the table's bounds.
TEST_F(CtlTest, SettingListAgreesWithTheSettingsTable) {
    // How the control program prints a default for each type. Numbers and flags go through
    // SettingNumberDefault, with the default screen size for values that depend on it. Texts print
    // with CR and LF as the two-character escapes, so "220\r\n" shows as 220\r\n, and secret texts
    // show only "(empty)".
    const auto shownDefault = [](const CSettingInfo& info) -> std::string {
        switch (info.type) {
        case SettingType::Number:
        case SettingType::Flag:
            return std::to_string(
                SettingNumberDefault(info, CUISettings::kDefaultScreenWidth, CUISettings::kDefaultScreenHeight));
        case SettingType::Digest: return "(empty password)";
        case SettingType::Address: return info.registryDefault.text;
        case SettingType::Text: break;
        }
        if (info.IsSecret()) return "(empty)";
        std::string text;
        for (const char* c = info.registryDefault.text; *c; ++c)
            text += *c == '\r' ? std::string("\\r") : *c == '\n' ? std::string("\\n") : std::string(1, *c);
        return text;
    };
    const struct {
        const char* key;
        SettingKey which;
    } keys[] = {{"Settings", SettingKey::Settings},
                {"Default", SettingKey::Default},
                {"UI", SettingKey::Ui},
                {"192.0.2.10", SettingKey::Interface}};
    for (const auto& k : keys) {
        // On a new folder every row of a key carries "  (default)", in table order, under a header
        // in brackets.
        std::string expected = "[" + std::string(k.key) + "]\n";
        for (const CSettingInfo& info : SettingsTable(k.which)) {
            expected += std::string(info.name) + " = " + shownDefault(info) + "  (default)\n";
            // get prints the value alone, without the name or the default mark.
            EXPECT_EQ(Run({"setting", "get", k.key, info.name}).out, shownDefault(info) + "\n")
                << k.key << " " << info.name;
        }
        EXPECT_EQ(Run({"setting", "list", k.key}).out, expected) << k.key;
    }

    for (const auto& k : keys) {
        for (const CSettingInfo& info : SettingsTable(k.which)) {
            if (info.type != SettingType::Number || info.IsReadOnly()) continue;
            const std::string what = std::string(k.key) + " " + info.name;
            // The bound +1 is computed in int64 so it cannot wrap around. For example, a maximum
            // of 65535 gives 65536, which must be refused with "must be from 1 to 65535".
            if (info.max < kSettingMax) {
                Result over = Run({"setting", "set", k.key, info.name, std::to_string(int64_t(info.max) + 1)});
                EXPECT_EQ(over.status, 1) << what;
                EXPECT_NE(over.err.find("must be from " + std::to_string(info.min) + " to " +
                                        std::to_string(info.max)),
                          std::string::npos)
                    << what << ": " << over.err;
            }
            // Below the minimum is refused too; only the exit status is checked here.
            if (info.min > kSettingMin) {
                EXPECT_EQ(Run({"setting", "set", k.key, info.name, std::to_string(int64_t(info.min) - 1)}).status, 1)
                    << what;
            }
            // The maximum itself is accepted, and reading it back shows it unchanged.
            Ok({"setting", "set", k.key, info.name, std::to_string(info.max)});
            EXPECT_EQ(Run({"setting", "get", k.key, info.name}).out, std::to_string(info.max) + "\n") << what;
        }
    }
}

TEST_F(CtlTest, SettingCommands) {
    Ok({"setting", "set", "Default", "ListenPort", "2121"});
    // The key and the setting name are both matched regardless of case.
    Ok({"setting", "set", "settings", "autodetectwan", "0"});
    // -1 is stored as the DWORD 0xFFFFFFFF, yet both the server's reader and get give back -1.
    Ok({"setting", "set", "Settings", "BlockTime", "-1"});
    // A hex number is accepted: 0x2710 is 10000, which the server then reads as its timeout.
    Ok({"setting", "set", "Settings", "Timeout", "0x2710"});
    // The typed escapes \r\n become a real CR and LF, and get prints them as escapes again.
    Ok({"setting", "set", "Settings", "WelcomeMsg", "220 Hello\\r\\n"});
    Ok({"setting", "set", "Default", "PASVAddress", "192.0.2.7"});
    Ok({"setting", "set", "UI", "HideAtStartup", "1"});
    Ok({"setting", "set", "10.1.2.3", "AllowLogin", "0"});

    // Reads the values through the server's own loader, showing that the server takes in what the
    // control program wrote.
    CRegistrySettings settings;
    settings.Load(kSettingsPath);
    EXPECT_EQ(settings.GetListenPort(), 2121);
    EXPECT_EQ(settings.GetAutoDetectWAN(), 0);
    EXPECT_EQ(settings.GetBlockTime(), -1);
    EXPECT_EQ(settings.GetTimeout(), 10000);
    EXPECT_EQ(settings.GetWelcomeMsg(), "220 Hello\r\n");
    EXPECT_EQ(settings.GetPASVAddress().GetText(), "192.0.2.7");
    EXPECT_EQ(Stored("UI", "HideAtStartup")->dword, 1u);
    EXPECT_EQ(Stored("10.1.2.3", "AllowLogin")->dword, 0u);
    EXPECT_EQ(Stored("Settings", "BlockTime")->dword, 0xFFFFFFFFu);

    EXPECT_EQ(Run({"setting", "get", "Settings", "BlockTime"}).out, "-1\n");
    EXPECT_EQ(Run({"setting", "get", "Settings", "WelcomeMsg"}).out, "220 Hello\\r\\n\n");
    EXPECT_EQ(Run({"setting", "get", "Settings", "DenyFXP"}).out, "1\n") << "absent values show their defaults";
    EXPECT_EQ(Run({"setting", "get", "Settings", "SOAPPassword"}).out, "(empty password)\n");
    EXPECT_EQ(Run({"setting", "get", "10.1.2.3", "ListenPort"}).out, "2121\n")
        << "an interface's own values default to the Default key's";
    EXPECT_EQ(Run({"setting", "get", "UI", "cx"}).out, "824\n");

    Result list = Run({"setting", "list", "Default"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("ListenPort = 2121\n"), std::string::npos) << list.out;
    // Unset rows carry the default mark after two spaces; rows that were set have none.
    EXPECT_NE(list.out.find("ConnectionLimit = 700  (default)\n"), std::string::npos) << list.out;
    Result all = Run({"setting", "list"});
    for (const char* header : {"[Settings]", "[Default]", "[UI]", "[10.1.2.3]"})
        EXPECT_NE(all.out.find(header), std::string::npos) << header;

    // A number stored as text is what the server reads: 0.
    platform::CRegistryStore(RegistryRoot::LocalMachine)
        .ApplyChanges(kBase + "\\Settings", {{"Timeout", platform::RegValue::String("100")}});
    // Text where a number belongs is shown as 0, matching what the server would use.
    EXPECT_EQ(Run({"setting", "get", "Settings", "Timeout"}).out, "0\n");
}

TEST_F(CtlTest, InterfaceCommands) {
    Ok({"interface", "add", "10.0.0.1"});
    Ok({"interface", "add", "::0:1"});
    // The hand-added list is newline-terminated lines of canonical addresses, so ::0:1 is stored
    // as ::1.
    EXPECT_EQ(Stored("Settings", "UserSpecifiedInterfaces")->data, "10.0.0.1\n::1\n");
    // Each hand-added address also gets a key of its own, marked with IsUserSpecified 1.
    EXPECT_EQ(Stored("10.0.0.1", "IsUserSpecified")->dword, 1u);
    EXPECT_EQ(Stored("::1", "IsUserSpecified")->dword, 1u);
    EXPECT_EQ(Run({"interface", "list"}).out, "10.0.0.1\n::1\n");

    Result again = Run({"interface", "add", "10.0.0.1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already added"), std::string::npos);

    Ok({"interface", "remove", "10.0.0.1"});
    EXPECT_EQ(Stored("Settings", "UserSpecifiedInterfaces")->data, "::1\n");
    // Removing an interface deletes its entire key, not just its line in the list.
    EXPECT_FALSE(platform::CRegistryStore(RegistryRoot::LocalMachine).KeyExists(kBase + "\\10.0.0.1"));

    // An interface the server found by itself cannot be removed.
    Ok({"setting", "set", "192.0.2.1", "ListenPort", "2100"});
    Result found = Run({"interface", "remove", "192.0.2.1"});
    EXPECT_EQ(found.status, 1);
    EXPECT_EQ(Stored("192.0.2.1", "ListenPort")->dword, 2100u);

    // The server reads only the first 259 characters of the list; an address
    // that would not fit is refused rather than lost.
    for (int i = 0; i < 40; ++i) {
        Result r = Run({"interface", "add", "2001:db8::" + std::to_string(1000 + i)});
        if (r.status != 0) {
            EXPECT_NE(r.err.find("no room"), std::string::npos) << r.err;
            break;
        }
    }
    const auto text = Stored("Settings", "UserSpecifiedInterfaces")->data;
    EXPECT_LE(text.size(), kUserSpecifiedInterfacesReadLimit);
    // Parsed as the server parses it. The parsed list must equal the stored text byte for byte, so
    // no address is cut off partway.
    const auto parsed = ParseUserSpecifiedInterfaces(text);
    ASSERT_TRUE(parsed);
    std::string listed;
    for (const auto& address : *parsed) listed += address + "\n";
    EXPECT_EQ(Run({"interface", "list"}).out, listed) << "every stored address is one the server reads";
    EXPECT_EQ(listed, text);
}

TEST_F(CtlTest, BlockCommands) {
    // Two addresses make a range, one address a single entry. The IPv6 address is given in
    // uppercase on purpose.
    Ok({"block", "add", "10.0.0.1", "10.0.0.9"});
    Ok({"block", "add", "192.0.2.5"});
    Ok({"block", "add", "2001:DB8::1"});
    {
        // The direct load and the checks run while BlockListLock() is held, for the whole inner
        // scope.
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList list;
        ASSERT_TRUE(list.Load(m_home.File("blockList.xml")));
        ASSERT_EQ(list.GetEntries().size(), 3u);
        // true is deny mode: the list prints "mode: deny", and after "mode allow" GetMode turns
        // false.
        EXPECT_TRUE(list.GetMode());
        // An address inside the range is refused, and the first address after its end is allowed.
        EXPECT_FALSE(list.IsAllowed(CIPAddress("10.0.0.5")));
        EXPECT_TRUE(list.IsAllowed(CIPAddress("10.0.0.10")));
        EXPECT_FALSE(list.IsAllowed(CIPAddress("2001:db8::1"))) << "addresses are stored as the socket layer writes them";
        // -1 minutes is a permanent entry, which list prints as "permanent".
        EXPECT_EQ(list.GetEntries()[0].BlockFor, -1);
    }
    Result listed = Run({"block", "list"});
    // Entries keep the order in which they were added; ranges are printed as "from - to".
    EXPECT_EQ(listed.out, "mode: deny\n10.0.0.1 - 10.0.0.9  permanent\n192.0.2.5  permanent\n2001:db8::1  permanent\n");

    Ok({"block", "remove", "192.0.2.5"});
    Ok({"block", "mode", "allow"});
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList list;
        ASSERT_TRUE(list.Load(m_home.File("blockList.xml")));
        EXPECT_EQ(list.GetEntries().size(), 2u);
        EXPECT_FALSE(list.GetMode());
        EXPECT_TRUE(list.IsAllowed(CIPAddress("10.0.0.5")));
    }
}

TEST_F(CtlTest, CertificateAndReport) {
    // One PEM file holds both the certificate and the key. Both settings point to it, SSL is
    // allowed and the key has no password.
    Result created = Run({"cert", "create", "--cn", "ftp.example.test", "--org", "Example", "--country", "DE"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string path = m_home.File("certificates/server.pem");
    const std::string pem = m_home.Read("certificates/server.pem");
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    CRegistrySettings settings;
    settings.Load(kSettingsPath);
    EXPECT_EQ(settings.GetAllowSSL(), 1);
    EXPECT_EQ(settings.GetServerCertificate(), path);
    EXPECT_EQ(settings.GetServerPrivateKey(), path);
    EXPECT_EQ(settings.GetServerCertificatePassword(), "");

    // Without --force an existing certificate is refused and the file keeps its exact bytes; with
    // --force it is replaced.
    Result again = Run({"cert", "create"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(m_home.Read("certificates/server.pem"), pem) << "an existing certificate is kept without --force";
    Ok({"cert", "create", "--force"});
    EXPECT_NE(m_home.Read("certificates/server.pem"), pem);

    Result report = Run({"stats", "report"});
    ASSERT_EQ(report.status, 0) << report.err;
    // The path of the report is the output minus its final newline; rfind at 0 tests that it
    // starts with the Stats folder's STATS_ prefix.
    const std::string reportPath = report.out.substr(0, report.out.size() - 1);
    EXPECT_EQ(reportPath.rfind(m_home.File("Stats/STATS_"), 0), 0u) << reportPath;
    EXPECT_EQ(::access(reportPath.c_str(), R_OK), 0);
}

// The setup gives each failing command something it could wrongly change. Status 1 means a refused
// value, 2 a wrong command line and 3 a missing account, directory or entry.
TEST_F(CtlTest, BadInputIsRefusedAndChangesNothing) {
    Ok({"user", "add", "ann", "--password", "pw"});
    Ok({"root", "add", "ann", "pub", "/srv/pub", "D"});
    Ok({"block", "add", "10.0.0.1"});
    Ok({"setting", "set", "Default", "ListenPort", "2121"});
    Ok({"interface", "add", "10.9.9.9"});

    struct Case {
        std::vector<std::string> args;
        int status;
        // The case that creates an account and expects 0 gives the rename case after it a name
        // that clashes with ann in a different case.
        const char* message;
    } cases[] = {
        {{"setting", "set", "Settings", "NoSuchName", "1"}, 1, "unknown setting 'NoSuchName'"},
        {{"setting", "set", "Default", "Timeout", "1"}, 1, "unknown setting 'Timeout' in Default"},
        {{"setting", "set", "Settings", "Timeout", "fast"}, 1, "takes a number"},
        {{"setting", "set", "Settings", "Timeout", "99999999999"}, 1, "takes a number"},
        {{"setting", "set", "Settings", "Timeout", "12abc"}, 1, "takes a number"},
        {{"setting", "set", "Default", "ListenPort", "70000"}, 1, "from 1 to 65535"},
        {{"setting", "set", "Default", "PASVAddress", "300.1.1.1"}, 1, "takes an IP address"},
        {{"setting", "set", "Settings", "WelcomeMsg", "220 x\\q"}, 1, "unknown escape"},
        {{"setting", "set", "10.9.9.9", "IsUserSpecified", "0"}, 1, "kept by the server"},
        {{"setting", "set", "Nowhere", "Timeout", "1"}, 2, "unknown key 'Nowhere'"},
        {{"setting", "set", "Settings", "Timeout"}, 2, "missing value"},
        {{"setting", "get", "Settings"}, 2, "missing setting name"},
        {{"setting", "frob"}, 2, "unknown setting command"},
        {{"interface", "add", "not-an-address"}, 1, "not an IP address"},
        {{"interface", "remove", "10.8.8.8"}, 1, "not added by hand"},
        {{"user", "add", "ann", "--password", "x"}, 1, "already exists"},
        {{"user", "add", "newbie"}, 2, "--password"},
        {{"user", "add", "newbie", "--password", "x", "--anonymous"}, 2, "either"},
        {{"user", "add", "newbie", "--password", "x", "--max-logins", "many"}, 1, "--max-logins"},
        {{"user", "add", "newbie", "--password", "x", "--max-logins", "40000"}, 1, "--max-logins"},
        {{"user", "add", "newbie", "--password", "x", "--bogus"}, 2, "unknown option"},
        {{"user", "add", std::string(128, 'n'), "--password", "x"}, 1, "at most 127 bytes"},
        {{"user", "add", "newbie", "--password", "-"}, 2, "no password on standard input"},
        {{"user", "delete", "nobody"}, 3, "no user named 'nobody'"},
        {{"user", "show", "nobody"}, 3, "no user named"},
        {{"user", "passwd", "nobody", "x"}, 3, "no user named"},
        {{"user", "passwd", "ann"}, 2, "missing password"},
        {{"user", "rename", "nobody", "x"}, 3, "no user named"},
        {{"user", "add", "bea", "--password", "x"}, 0, ""},
        {{"user", "rename", "bea", "ANN"}, 1, "already exists"},
        {{"root", "add", "ann", "dl", "/srv/dl", "DQ"}, 1, "unknown permission letters 'DQ'"},
        {{"root", "add", "ann", "dl", "/srv/dl"}, 2, "missing permission letters"},
        {{"root", "add", "nobody", "dl", "/srv/dl", "D"}, 3, "no user named"},
        {{"root", "add", "ann", "a/b", "/srv/dl", "D"}, 1, "without '/'"},
        {{"root", "add", "ann", "dl", "/" + std::string(300, 'p'), "D"}, 1, "too long"},
        {{"root", "remove", "ann", "nothere"}, 3, "has no directory 'nothere'"},
        {{"block", "add", "10.0.0.256"}, 1, "not an IP address"},
        {{"block", "add", "10.0.0.9", "10.0.0.1"}, 1, "ends before it starts"},
        {{"block", "add", "10.0.0.1", "::1"}, 1, "two IPv4 addresses"},
        {{"block", "add", "10.0.0.1"}, 1, "already listed"},
        {{"block", "remove", "10.0.0.2"}, 3, "not listed"},
        {{"block", "mode", "maybe"}, 1, "deny or allow"},
        {{"block", "add"}, 2, "missing address"},
        {{"cert", "create", "--country", "Germany"}, 1, "two-letter"},
        {{"cert", "create", "--cn"}, 2, "missing name"},
        {{"cert", "destroy"}, 2, "unknown cert command"},
        {{"stats", "report", "now"}, 2, "unexpected argument"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{}, 2, "missing command"},
    };
    for (const Case& c : cases) {
        // A snapshot is taken before every case, so the successful case does not spoil the
        // comparison for later cases.
        const auto before = Files();
        Result r = Run(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        // A successful case skips the error checks; the files it changed become part of the next
        // snapshot.
        if (c.status == 0) continue;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        // Every error starts with the program's name and a colon, and nothing goes to standard
        // output.
        EXPECT_EQ(r.err.rfind("vantrellctl: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(Files(), before) << line;
    }
}

// The same names the web account form and remote administration refuse.
TEST_F(CtlTest, BadAccountNamesAreRefusedAndChangeNothing) {
    Ok({"user", "add", "ann", "--password", "pw"});
    // Each bad name from the shared list is tried both as a new account and as a rename target.
    // Either the control-character message or the length message counts as a refusal.
    for (const BadAccountName& bad : BadAccountNames()) {
        const std::vector<std::vector<std::string>> commands = {
            {"user", "add", bad.name, "--password", "x"},
            {"user", "rename", "ann", bad.name},
        };
        for (const auto& args : commands) {
            const auto before = Files();
            Result r = Run(args);
            EXPECT_EQ(r.status, 1) << bad.label << " " << args[1];
            EXPECT_TRUE(r.err.find("control characters") != std::string::npos ||
                        r.err.find("at most 127 bytes") != std::string::npos)
                << bad.label << ": " << r.err;
            EXPECT_EQ(Files(), before) << bad.label;
        }
    }
    // Directory names and folders with control characters likewise.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"root", "add", "ann", "a\nb", "/srv/x", "D"},
             {"root", "add", "ann", "\x7f", "/srv/x", "D"},
             {"root", "add", "ann", "x", "/srv/a\x1b[2J", "D"}}) {
        const auto before = Files();
        Result r = Run(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_NE(r.err.find("control characters"), std::string::npos) << r.err;
        EXPECT_EQ(Files(), before);
    }
    // Only the account from the start remains after all the refused attempts.
    EXPECT_EQ(UserNames(), std::vector<std::string>{"ann"});
    // A multi-byte UTF-8 sequence is accepted, so the check refuses only control bytes and not
    // every byte above 0x7F.
    Ok({"user", "add", "J\xc3\xbcrgen", "--password", "x"});  // UTF-8 letters are no control characters
}

TEST_F(CtlTest, ChangesAreRefusedWhileTheServerHoldsTheLock) {
    Ok({"user", "add", "ann", "--password", "pw"});
    Ok({"block", "add", "10.0.0.1"});
    // The lock is taken in this process and stands in for a running server on the same folder.
    CInstanceLock server(m_home.Path());
    ASSERT_TRUE(server.Acquire());
    // The snapshot is taken after the lock is acquired, so the comparison sees only changes made
    // by the refused commands.
    const auto before = Files();

    const std::vector<std::vector<std::string>> changes = {
        {"setting", "set", "Settings", "Timeout", "5"},
        {"interface", "add", "10.0.0.2"},
        {"user", "add", "bob", "--password", "x"},
        {"user", "delete", "ann"},
        {"user", "passwd", "ann", "x"},
        {"user", "rename", "ann", "bob"},
        {"root", "add", "ann", "pub", "/srv", "D"},
        {"root", "remove", "ann", "pub"},
        {"block", "add", "10.0.0.2"},
        {"block", "remove", "10.0.0.1"},
        {"block", "mode", "allow"},
        {"cert", "create"},
    };
    for (const auto& args : changes) {
        Result r = Run(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        // The message names the program folder, so a user can tell which server holds it.
        EXPECT_NE(r.err.find("the server is running with the program folder " + m_home.Path()), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(Files(), before);

    EXPECT_EQ(Run({"user", "list"}).out, "ann\n");
    EXPECT_EQ(Run({"user", "show", "ann"}).status, 0);
    // Timeout was never set, so this is its default, read while the lock is held.
    EXPECT_EQ(Run({"setting", "get", "Settings", "Timeout"}).out, "100000\n");
    EXPECT_EQ(Run({"setting", "list"}).status, 0);
    EXPECT_EQ(Run({"block", "list"}).out, "mode: deny\n10.0.0.1  permanent\n");

    // Once the lock is released, the same change goes through.
    server.Release();
    Ok({"setting", "set", "Settings", "Timeout", "5"});
}

TEST(CtlProgramFolder, MissingFolderIsAnError) {
    CSandbox sandbox;
    std::istringstream in;
    std::ostringstream out, err;
    // A missing folder is status 1, and the access check afterwards shows the command did not
    // create it.
    EXPECT_EQ(RunCtl({"--home", sandbox.File("nowhere"), "user", "list"}, in, out, err), 1);
    EXPECT_NE(err.str().find("does not exist"), std::string::npos) << err.str();
    EXPECT_EQ(::access(sandbox.File("nowhere").c_str(), F_OK), -1);
}

// The real executables: vantrellctl against a running daemon.
TEST(CtlWithDaemon, RefusesChangesWhileTheDaemonRunsAndAcceptsThemAfter) {
    CSandbox home, run;
    // The daemon's ports are chosen by the system, so it cannot clash with other tests.
    PrepareQuietHome(home);
    // NOTIFY_SOCKET is empty, so the daemon does not receive a notify socket inherited from the
    // test's own environment.
    const std::map<std::string, std::string> env = {{"VANTRELL_HOME", home.Path()}, {"NOTIFY_SOCKET", ""}};
    {
        // The inner scope reaps this child before the daemon starts.
        CChildProcess add(run, "add", BuiltExecutable("vantrellctl"), {"user", "add", "ann", "--password", "-"}, env,
                          "pw\n");
        ASSERT_TRUE(add.Wait());
        ASSERT_EQ(add.ExitCode(), 0) << add.Err();
    }
    CChildProcess daemon(run, "daemon", BuiltExecutable("vantrell"), {"-Service"}, env);
    // Waits for the daemon to hold the folder's lock, so the next command meets a running server
    // and not one that is still starting.
    ASSERT_TRUE(WaitFor([&] { return CInstanceLock::IsHeldElsewhere(home.Path()); }, std::chrono::seconds(5)));

    CChildProcess refused(run, "refused", BuiltExecutable("vantrellctl"), {"user", "delete", "ann"}, env);
    ASSERT_TRUE(refused.Wait());
    EXPECT_EQ(refused.ExitCode(), 1);
    EXPECT_NE(refused.Err().find("the server is running"), std::string::npos) << refused.Err();

    // Reading needs no lock. This run names the folder with --home only and passes no extra
    // environment.
    CChildProcess list(run, "list", BuiltExecutable("vantrellctl"), {"--home", home.Path(), "user", "list"}, {});
    ASSERT_TRUE(list.Wait());
    EXPECT_EQ(list.ExitCode(), 0) << list.Err();
    EXPECT_EQ(list.Out(), "ann\n");

    daemon.Signal(SIGTERM);
    // After SIGTERM the daemon must exit within 5 seconds. Its lock is then free and the same
    // delete succeeds.
    ASSERT_TRUE(daemon.Wait(std::chrono::seconds(5)));
    CChildProcess accepted(run, "accepted", BuiltExecutable("vantrellctl"), {"user", "delete", "ann"}, env);
    ASSERT_TRUE(accepted.Wait());
    EXPECT_EQ(accepted.ExitCode(), 0) << accepted.Err();
}

}  // namespace

TEST_F(CtlTest, AdminPasswordAndSwitch) {
    // The raw SHA-1 bytes, as they are kept in the settings store.
    const auto digestText = [](const std::string& password) {
        const auto digest = Sha1Digest(password);
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    };
    // Given, or read from standard input; the password itself is never printed.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string password;
    } cases[] = {
        {{"admin", "password", "given-pw"}, "", "given-pw"},
        {{"admin", "password", "-"}, "typed-pw\n", "typed-pw"},
    };
    // The cases run in order, so the stored digest after the loop is that of the password typed on
    // standard input.
    for (const Case& c : cases) {
        Result r = Run(c.args, c.input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ((r.out + r.err).find(c.password), std::string::npos);
        auto stored = Stored("Settings", "SOAPPassword");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data, digestText(c.password));
    }

    // An empty password is refused and the stored one stays.
    for (const Case& c : std::vector<Case>{{{"admin", "password", ""}, "", ""}, {{"admin", "password", "-"}, "\n", ""}}) {
        Result r = Run(c.args, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("must not be empty"), std::string::npos) << r.err;
        EXPECT_EQ(Stored("Settings", "SOAPPassword")->data, digestText("typed-pw"));
    }

    // enable and disable switch AllowSOAPAccess, which get then shows as 1 and 0.
    Ok({"admin", "enable"});
    EXPECT_EQ(Run({"setting", "get", "Settings", "AllowSOAPAccess"}).out, "1\n");
    Ok({"admin", "disable"});
    EXPECT_EQ(Run({"setting", "get", "Settings", "AllowSOAPAccess"}).out, "0\n");
    // An unknown subcommand and a missing one are both command-line errors.
    EXPECT_EQ(Run({"admin", "reboot"}).status, 2);
    EXPECT_EQ(Run({"admin"}).status, 2);
}

namespace {

using Json = nlohmann::json;

// Lowercase hex of the SHA-1 digest: 20 bytes give 40 characters.
std::string HexOf(const std::string& password) {
    std::string hex;
    for (unsigned char b : Sha1Digest(password)) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

// A program folder with a little of everything: accounts with directories,
// a block list with a range, an IPv6 address and a temporary entry, settings
// with secrets, an interface added by hand, and statistics records.
class CtlJsonTest : public CtlTest {
protected:
    static constexpr int64_t kRecordTime = 1797206400;  // 2026-12-14T00:00:00Z
    // 3600 seconds after the record time, so the JSON start of the temporary block is one hour
    // after the first record.
    static constexpr int64_t kBlockedSince = 1797210000;

    void SetUp() override {
        Ok({"user", "add", "alice", "--password", "alice-pw-1", "--max-logins", "3"});
        Ok({"root", "add", "alice", "pub", "/srv/pub", "DU"});
        Ok({"root", "add", "alice", "none", "/srv/none", "-"});
        Ok({"user", "add", "guest", "--anonymous", "--disabled", "--simple"});
        Ok({"block", "add", "10.0.0.1", "10.0.0.9"});
        Ok({"block", "add", "2001:DB8::1"});
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList list;
            ASSERT_TRUE(list.Load(m_home.File("blockList.xml")));
            // Added through the block-list class, so the entry can carry a duration in minutes and
            // a start time.
            BlockListEntry temporary(CIPAddress("192.0.2.7"), CIPAddress(), 0);
            temporary.BlockFor = 30;
            temporary.BlockedSince = kBlockedSince;
            ASSERT_TRUE(list.AddEntry(temporary));
            ASSERT_TRUE(list.Save(m_home.File("blockList.xml")));
        }
        Ok({"setting", "set", "Default", "ListenPort", "2121"});
        Ok({"setting", "set", "Settings", "SOAPPassword", "admin-pw-2"});
        Ok({"setting", "set", "Settings", "ServerCertificatePassword", "key-pw-3"});
        Ok({"setting", "set", "Settings", "WelcomeMsg", "220 Hi \"there\"\\r\\n"});
        Ok({"interface", "add", "10.1.2.3"});
        Ok({"setting", "set", "10.1.2.3", "AllowLogin", "0"});
        // Setting a value under this address creates its key without the hand-added mark, as for
        // an interface found by the server.
        Ok({"setting", "set", "192.0.2.50", "ListenPort", "2100"});  // an interface the server found

        CStatistics statistics(m_home.Path());
        ASSERT_TRUE(statistics.OpenStatsFile());
        int64_t now = kRecordTime;
        // The clock reads the local `now` by reference, so it gives the fixed time. The file is
        // closed before SetUp returns and `now` goes out of scope.
        statistics.SetClock([&] { return static_cast<time_t>(now); });
        statistics.AddStatistic(CStatistics::CurrentConnections, 1);
        statistics.AddStatistic(CStatistics::CurrentConnections, 1);
        statistics.AddStatistic(CStatistics::CurrentConnections, -1);  // a connection ending: no record
        // Each record counts one file and adds its value as bytes. Together with the failed
        // download this gives bytesDownloaded 1000 + 20 = 1020.
        statistics.AddStatistic(CStatistics::FilesDownloaded, 1000);
        now += 3600;
        statistics.AddStatistic(CStatistics::FailedDownloads, 20);
        statistics.AddStatistic(CStatistics::FilesUploaded, 500);
        statistics.CloseStatsFile();
    }

    // Runs a command that must end with `status` and print one JSON document.
    Json RunJson(const std::vector<std::string>& args, int status = 0) {
        Result r = Run(args);
        m_outputs += r.out + r.err;
        EXPECT_EQ(r.status, status) << testing::PrintToString(args) << "\n" << r.err;
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
        Json document = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << testing::PrintToString(args) << "\n" << r.out;
        return document;
    }

    // The first item whose `field` is the string `value`. A missing field counts as an empty
    // string.
    static const Json* Find(const Json& list, const std::string& field, const std::string& value) {
        for (const Json& item : list)
            if (item.value(field, std::string()) == value) return &item;
        return nullptr;
    }

    // Searched at the end of the test for passwords and the start of their digests.
    std::string m_outputs;  // everything every command printed
};

TEST_F(CtlJsonTest, EveryListAndShowCommandPrintsOneDocument) {
    // Directories are listed in the order they were added; "-" stands for no permission.
    const Json alice = {{"name", "alice"},
                        {"anonymous", false},
                        {"disabled", false},
                        {"simpleDirectories", false},
                        {"maxLogins", 3},
                        {"roots",
                         {{{"name", "pub"}, {"path", "/srv/pub"}, {"permissions", "DU"}},
                          {{"name", "none"}, {"path", "/srv/none"}, {"permissions", "-"}}}}};
    const Json guest = {{"name", "guest"}, {"anonymous", true}, {"disabled", true}, {"simpleDirectories", true},
                        {"maxLogins", -1}, {"roots", Json::array()}};

    struct Case {
        std::vector<std::string> args;
        std::function<void(const Json&)> check;
    } cases[] = {
        {{"user", "show", "ALICE", "--json"}, [&](const Json& d) { EXPECT_EQ(d, alice); }},
        {{"--json", "user", "show", "guest"}, [&](const Json& d) { EXPECT_EQ(d, guest); }},
        {{"user", "list", "--json"},
         [&](const Json& d) { EXPECT_EQ(d, Json({{"accounts", {alice, guest}}})); }},
        {{"setting", "get", "Default", "ListenPort", "--json"},
         [](const Json& d) {
             EXPECT_EQ(d, Json({{"key", "Default"}, {"name", "ListenPort"}, {"type", "number"}, {"readOnly", false},
                                {"min", 1}, {"max", 65535}, {"value", 2121}, {"default", false}}));
         }},
        {{"setting", "get", "Settings", "SOAPPassword", "--json"},
         [](const Json& d) {
             EXPECT_EQ(d, Json({{"key", "Settings"}, {"name", "SOAPPassword"}, {"type", "password"},
                                {"readOnly", false}, {"set", true}, {"default", false}}));
         }},
        {{"setting", "get", "Settings", "WelcomeMsg", "--json"},
         [](const Json& d) { EXPECT_EQ(d["value"], "220 Hi \"there\"\r\n") << "texts as the server reads them"; }},
        {{"setting", "get", "10.1.2.3", "ListenPort", "--json"},
         [](const Json& d) {
             EXPECT_EQ(d["key"], "10.1.2.3");
             EXPECT_EQ(d["value"], 2121) << "an interface's value defaults to the Default key's";
             EXPECT_EQ(d["default"], true);
         }},
        {{"setting", "list", "--json"},
         [&](const Json& d) {
             const Json& rows = d["settings"];
             // The settings list covers the rows of Settings, Default and UI, plus the interface
             // table twice: once for the hand-added address and once for the one the server found.
             size_t expected = SettingsTable(SettingKey::Settings).size() + SettingsTable(SettingKey::Default).size() +
                               SettingsTable(SettingKey::Ui).size() + 2 * SettingsTable(SettingKey::Interface).size();
             EXPECT_EQ(rows.size(), expected);
             for (const Json& row : rows) {
                 // Each row has exactly one of "value" and "set": secrets report only whether they
                 // are set.
                 EXPECT_TRUE(row.contains("value") != row.contains("set")) << row.dump();
                 EXPECT_TRUE(row["default"].is_boolean()) << row.dump();
             }
             const Json* cert = Find(rows, "name", "ServerCertificatePassword");
             ASSERT_TRUE(cert);
             EXPECT_EQ((*cert)["set"], true);
             EXPECT_FALSE(cert->contains("value"));
             bool allowLogin = false;
             for (const Json& row : rows)
                 if (row["key"] == "10.1.2.3" && row["name"] == "AllowLogin") allowLogin = row["value"] == 0;
             EXPECT_TRUE(allowLogin);
         }},
        {{"setting", "list", "UI", "--json"},
         [](const Json& d) {
             EXPECT_EQ(d["settings"].size(), SettingsTable(SettingKey::Ui).size());
             for (const Json& row : d["settings"]) EXPECT_EQ(row["key"], "UI");
         }},
        {{"interface", "list", "--json"},
         [](const Json& d) {
             // In JSON the found interface is listed too, marked as not added by hand. The text
             // list shows only the hand-added one.
             EXPECT_EQ(d, Json({{"interfaces",
                                 {{{"address", "10.1.2.3"}, {"addedByHand", true}},
                                  {{"address", "192.0.2.50"}, {"addedByHand", false}}}}}));
         }},
        {{"block", "list", "--json"},
         [](const Json& d) {
             // Unlike the permanent entries, the temporary entry has minutes and a start time one
             // hour after the first record.
             EXPECT_EQ(d, Json({{"mode", "deny"},
                                {"entries",
                                 {{{"address", "10.0.0.1"}, {"to", "10.0.0.9"}, {"permanent", true},
                                   {"minutes", nullptr}, {"since", nullptr}},
                                  {{"address", "2001:db8::1"}, {"to", nullptr}, {"permanent", true},
                                   {"minutes", nullptr}, {"since", nullptr}},
                                  {{"address", "192.0.2.7"}, {"to", nullptr}, {"permanent", false},
                                   {"minutes", 30}, {"since", "2026-12-14T01:00:00Z"}}}}}));
         }},
        {{"stats", "show", "--json"},
         [](const Json& d) {
             // The two connection starts count, the ending does not. Each file record counts as
             // one file.
             EXPECT_EQ(d, Json({{"connections", 2}, {"filesDownloaded", 1}, {"filesUploaded", 1},
                                {"failedDownloads", 1}, {"failedUploads", 0}, {"bytesDownloaded", 1020},
                                {"bytesUploaded", 500}, {"firstRecord", "2026-12-14T00:00:00Z"},
                                {"lastRecord", "2026-12-14T01:00:00Z"}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Json document = RunJson(c.args);
        c.check(document);
    }

    // The text forms are what they were.
    EXPECT_EQ(Run({"user", "list"}).out, "alice\nguest\n");
    EXPECT_EQ(Run({"interface", "list"}).out, "10.1.2.3\n");
    EXPECT_EQ(Run({"stats", "show"}).out,
              "connections: 2\nfilesDownloaded: 1\nfilesUploaded: 1\nfailedDownloads: 1\nfailedUploads: 0\n"
              "bytesDownloaded: 1020\nbytesUploaded: 500\nfirstRecord: 2026-12-14T00:00:00Z\n"
              "lastRecord: 2026-12-14T01:00:00Z\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"user", "show", "alice"}, {"setting", "list"}, {"block", "list"}, {"status"}}) {
        Result r = Run(args);
        m_outputs += r.out + r.err;
    }
    // No password, and no digest of one, in any output.
    for (const char* secret : {"alice-pw-1", "admin-pw-2", "key-pw-3"}) {
        EXPECT_EQ(m_outputs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(m_outputs.find(HexOf(secret).substr(0, 12)), std::string::npos) << secret;
    }
}

// A statistics file the server has not written (another version) is refused;
// a record cut short at the end is left out; reading creates nothing.
TEST_F(CtlJsonTest, StatisticsFileEdges) {
    // Ten extra bytes make a record cut short at the end of the file. It is left out, and the two
    // connections still count.
    const std::string data = m_home.Read("Stats/stats.dat");
    m_home.Write("Stats/stats.dat", data + std::string(10, '\x01'));
    EXPECT_EQ(RunJson({"stats", "show", "--json"})["connections"], 2);
    std::string other = data;
    // The first byte is changed to 101, and the error names that number as the file's version.
    other[0] = 101;
    m_home.Write("Stats/stats.dat", other);
    Result r = Run({"stats", "show", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("version 101"), std::string::npos) << r.err;

    // With no Stats folder every count is 0, and reading does not create the folder.
    std::filesystem::remove_all(m_home.File("Stats"));
    EXPECT_EQ(RunJson({"stats", "show", "--json"})["connections"], 0);
    EXPECT_FALSE(std::filesystem::exists(m_home.File("Stats")));
}

// The exit statuses scripts rely on: 0 done, 1 refused or failed, 2 wrong
// command line, 3 the thing named does not exist (or, for status, no server
// runs). Output only on success; nothing changes on failure.
TEST_F(CtlJsonTest, ExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // in the error output
    } cases[] = {
        {{"user", "list", "--json"}, 0, ""},
        {{"user", "show", "nobody"}, 3, "no user named 'nobody'"},
        {{"user", "show", "nobody", "--json"}, 3, "no user named"},
        {{"user", "delete", "nobody"}, 3, "no user named"},
        {{"root", "add", "nobody", "x", "/srv/x", "D"}, 3, "no user named"},
        {{"root", "remove", "alice", "nothere"}, 3, "has no directory 'nothere'"},
        {{"block", "remove", "10.9.9.9"}, 3, "not listed"},
        {{"status"}, 3, ""},
        {{"status", "--json"}, 3, ""},
        {{"setting", "get", "Settings", "NoSuchName", "--json"}, 1, "unknown setting"},
        {{"setting", "set", "Settings", "Timeout", "soon"}, 1, "takes a number"},
        {{"user", "add", "alice", "--password", "x"}, 1, "already exists"},
        {{"--json", "user", "add", "newbie", "--password", "x"}, 2, "prints no JSON"},
        {{"--json", "block", "add", "10.8.8.8"}, 2, "prints no JSON"},
        {{"--json", "cert", "create"}, 2, "prints no JSON"},
        {{"user", "list", "extra", "--json"}, 2, "unexpected argument 'extra'"},
        {{"stats", "show", "now"}, 2, "unexpected argument"},
        {{"stats", "draw"}, 2, "unknown stats command"},
        {{"status", "now"}, 2, "unexpected argument"},
        {{"--complete", "everything"}, 2, "--complete"},
        {{"user", "passwd", "alice"}, 2, "missing password"},
    };
    // An empty message is found at position 0 of any error text, so it checks nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto before = Files();
        Result r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(Files(), before);
        if (c.status == 0) {
            EXPECT_FALSE(Json::parse(r.out, nullptr, false).is_discarded()) << r.out;
        } else if (c.args[0] != "status") {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind("vantrellctl: ", 0), 0u) << r.err;
        }
    }
    EXPECT_EQ(Run({"status"}).out, "running: no\nprogram folder: " + m_home.Path() + "\n");
    EXPECT_EQ(RunJson({"status", "--json"}, 3), Json({{"running", false}, {"programFolder", m_home.Path()}}));

    // After a command that takes no JSON, --json is an argument like any other.
    Ok({"setting", "set", "Settings", "SOAPUser", "--json"});
    EXPECT_EQ(Run({"setting", "get", "Settings", "SOAPUser"}).out, "--json\n");
}

// While a change holds the lock, status names the process holding it, not the
// process id a server that ended left in the lock file.
TEST_F(CtlJsonTest, StatusNamesTheHolderOfTheLock) {
    // A stale lock file naming process 1 is written first. status must report the process that
    // actually holds the lock, not the one written in the file.
    m_home.Write("vantrell.lock", "1\n");
    CInstanceLock holder(m_home.Path());
    ASSERT_TRUE(holder.Acquire());
    const Json status = RunJson({"status", "--json"});
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], ::getpid());
    EXPECT_TRUE(status["command"].is_string());
    const int64_t started = status["startTimeUnix"].get<int64_t>();
    EXPECT_LE(started, ::time(nullptr));
    // The start time comes from this test process, so it must lie within the last day.
    EXPECT_GT(started, ::time(nullptr) - 24 * 3600) << "this test process started today";
    EXPECT_TRUE(status["listening"].is_array());

    // A server writes its own id: that one is taken.
    holder.RecordOwner();
    EXPECT_EQ(RunJson({"status", "--json"})["pid"], ::getpid());
    const Result text = Run({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("running: yes\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("pid: " + std::to_string(::getpid()) + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" UTC\n"), std::string::npos) << text.out;
    holder.Release();
    // After release, status is 3 even though the file still names this process.
    EXPECT_EQ(Run({"status"}).status, 3);
}

// The real daemon on ports the system chooses: status names its process, its
// start and the port of its 127.0.0.1 interface.
TEST(CtlWithDaemon, StatusNamesTheDaemonItsStartAndItsPorts) {
    CSandbox home, run;
    PrepareQuietHome(home);
    const std::map<std::string, std::string> env = {{"VANTRELL_HOME", home.Path()}};
    // Runs status with `args` as a child process and returns its exit code and standard output.
    const auto status = [&](const std::string& tag, std::vector<std::string> args) {
        args.insert(args.begin(), "status");
        CChildProcess ctl(run, tag, BuiltExecutable("vantrellctl"), args, env);
        EXPECT_TRUE(ctl.Wait());
        return std::make_pair(ctl.ExitCode(), ctl.Out());
    };
    auto [before, beforeOut] = status("before", {"--json"});
    EXPECT_EQ(before, 3);
    EXPECT_EQ(Json::parse(beforeOut, nullptr, false)["running"], false) << beforeOut;

    // Taken before the start. Allowing 2 seconds below and 1 second above absorbs whole-second
    // rounding.
    const int64_t launched = ::time(nullptr);
    CNotifySocket notify(run.File("daemon.notify"));
    ASSERT_TRUE(notify.Bound());
    CChildProcess daemon(run, "daemon", BuiltExecutable("vantrell"), {"-Service"},
                         {{"VANTRELL_HOME", home.Path()}, {"NOTIFY_SOCKET", run.File("daemon.notify")}});
    std::string ready;
    // The daemon reports READY=1 only when it is ready to serve. The message names the ports it
    // bound, which the test then reads.
    ASSERT_TRUE(notify.WaitFor("READY=1", std::chrono::seconds(30), &ready)) << daemon.Err();
    const unsigned port = ListeningPortIn(ready, "127.0.0.1");
    ASSERT_NE(port, 0u) << ready;

    auto [code, out] = status("json", {"--json"});
    EXPECT_EQ(code, 0);
    const Json document = Json::parse(out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << out;
    EXPECT_EQ(document["running"], true);
    EXPECT_EQ(document["programFolder"], home.Path());
    EXPECT_EQ(document["pid"], daemon.Pid());
    EXPECT_EQ(document["command"], "vantrell");
    const int64_t started = document["startTimeUnix"].get<int64_t>();
    EXPECT_GE(started, launched - 2);
    EXPECT_LE(started, ::time(nullptr) + 1);
    bool listed = false;
    for (const Json& socket : document["listening"])
        listed = listed || (socket["address"] == "127.0.0.1" && socket["port"] == port);
    EXPECT_TRUE(listed) << "port " << port << " in " << out;

    auto [textCode, text] = status("text", {});
    EXPECT_EQ(textCode, 0);
    EXPECT_NE(text.find("pid: " + std::to_string(daemon.Pid()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("listening: 127.0.0.1 port " + std::to_string(port) + "\n"), std::string::npos) << text;

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(std::chrono::seconds(10)));
    // Once the daemon has exited, the process id it left in the lock file is not taken as a
    // running server.
    EXPECT_EQ(status("after", {}).first, 3) << "the process id left in the lock file does not count";
}

}  // namespace
