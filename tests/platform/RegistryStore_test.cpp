// The settings store: its text format, file locations, corrupt files, and
// changes from several processes at once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/RegistryStore.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

// The process environment, which RunHelper copies into each helper's environment.
extern char** environ;

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A key path whose components contain spaces; the tests pass it to SplitKeyPath and to the store
// as it stands.
const char kKey[] = "Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings";

// Both stores point into a sandbox for the test's lifetime.
class StoreTest : public ::testing::Test {
protected:
    // m_box is declared before the two variables, so it already exists when they are built from
    // its paths. The machine store then lies under the sandbox and the user store under its xdg
    // folder.
    StoreTest()
        : m_home("VANTRELL_HOME", m_box.Path()), m_xdg("XDG_CONFIG_HOME", m_box.File("xdg")) {}
    // The file the machine store uses under the sandboxed program folder, matching
    // RegistryStoreFile for LocalMachine.
    std::string MachineFile() const { return m_box.File("registry/machine.reg"); }

    CSandbox m_box;
    CScopedEnv m_home;
    CScopedEnv m_xdg;
};

// What is logged to "Server".
class CServerLog : public CLogCapture {
public:
    // Captures only what is logged under the Server name.
    CServerLog() : CLogCapture({"Server"}) {}
};

std::vector<std::string> Path(const std::string& text) { return SplitKeyPath(text); }

}  // namespace

TEST(RegistryFormat, EveryTypeSurvivesTheTextForm) {
    // Twenty raw bytes, several with the high bit set; the explicit length keeps all of them.
    const std::string digest("\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09", 20);
    // The cases cover the edges of each type: dword 0 and its maximum, an empty string, a string
    // whose explicit length 8 keeps an embedded NUL, bytes that are not well-formed UTF-8, an
    // expandable string, a zero-length binary, and a name holding a quote, a backslash and a
    // newline.
    const struct {
        const char* name;
        RegValue value;
    } cases[] = {
        {"Timeout", RegValue::Dword(100000)},
        {"Zero", RegValue::Dword(0)},
        {"Max", RegValue::Dword(0xffffffffu)},
        {"WelcomeMsg", RegValue::String("220-Welcome \"friend\"\r\n220 C:\\ok\r\n")},
        {"Empty", RegValue::String("")},
        {"Controls", RegValue::String(std::string("a\0b\x01\x1f\x7f\tz", 8))},
        {"Utf8", RegValue::String("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80")},
        {"Latin1", RegValue::String("caf\xe9 \xff\xc3")},
        {"Path", RegValue::String("%HOME%/x", RegType::ExpandSz)},
        {"SOAPPassword", RegValue::Binary(digest.data(), digest.size())},
        {"NoBytes", RegValue::Binary("", 0)},
        {"Quote\"d \\ name\n", RegValue::Dword(7)},
    };
    CRegistryData data;
    // CreateKey returns the key itself, so SetValue can fill it directly.
    auto& key = data.CreateKey(Path(kKey));
    for (const auto& c : cases) CRegistryData::SetValue(key, c.name, c.value);

    const std::string text = data.Format(RegistryRoot::LocalMachine);
    EXPECT_NE(text.find("\n[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings]\n"),
              std::string::npos)
        << text;
    // 100000 is 0x186a0, which is written as eight lowercase hex digits: 000186a0.
    EXPECT_NE(text.find("\n\"Timeout\"=dword:000186a0\n"), std::string::npos) << text;
    // Quotes, CR, LF and backslashes inside the quoted string are written as backslash escapes.
    EXPECT_NE(text.find("\n\"WelcomeMsg\"=\"220-Welcome \\\"friend\\\"\\r\\n220 C:\\\\ok\\r\\n\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\"Path\"=expand:\"%HOME%/x\"\n"), std::string::npos) << text;
    // Binary data is written as lowercase hex pairs separated by commas.
    EXPECT_NE(text.find("\n\"SOAPPassword\"=hex:da,39,a3,ee,5e,6b,4b,0d,32,55,bf,ef,95,60,18,90,af,d8,07,09\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Gr\xc3\xbc\xc3\x9f" "e"), std::string::npos) << "well-formed UTF-8 stays readable";
    EXPECT_NE(text.find("caf\\xe9 \\xff\\xc3"), std::string::npos) << "stray bytes are escaped";

    CRegistryData back;
    int line = 0;
    std::string error;
    // On failure Parse fills line and error, and the message prints them with the text.
    ASSERT_TRUE(back.Parse(text, RegistryRoot::LocalMachine, &line, &error)) << line << ": " << error << "\n" << text;
    for (const auto& c : cases) {
        const RegValue* value = back.GetValue(Path(kKey), c.name);
        ASSERT_NE(value, nullptr) << c.name;
        // Each value must come back with the same type and bytes, including the empty string and
        // the zero-length binary.
        EXPECT_TRUE(*value == c.value) << c.name;
    }
    // Formatting the parsed data must give the same text, so each content has exactly one written
    // form.
    EXPECT_EQ(back.Format(RegistryRoot::LocalMachine), text) << "writing what was read changes nothing";
}

TEST(RegistryFormat, NamesIgnoreCaseButKeepTheirFirstSpelling) {
    CRegistryData data;
    auto& key = data.CreateKey(Path("Software\\Vantrell\\Settings"));
    CRegistryData::SetValue(key, "WelcomeMsg", RegValue::String("one"));
    // The second CreateKey finds the same key under another case, and the upper-case name
    // overwrites the existing value.
    CRegistryData::SetValue(data.CreateKey(Path("SOFTWARE\\vantrell\\SETTINGS")), "WELCOMEMSG", RegValue::String("two"));
    // A new child is created under parents that are given in other cases.
    data.CreateKey(Path("software\\VANTRELL\\Default"));

    ASSERT_TRUE(data.KeyExists(Path("software\\vantrell\\settings")));
    ASSERT_NE(data.GetValue(Path("Software\\Vantrell\\Settings"), "welcomemsg"), nullptr);
    // The value answers to a lower-case name and holds the later data.
    EXPECT_EQ(data.GetValue(Path("Software\\Vantrell\\Settings"), "welcomemsg")->data, "two");
    // Default is listed before Settings, though Settings was created first.
    EXPECT_EQ(data.Subkeys(Path("SOFTWARE\\VANTRELL")), (std::vector<std::string>{"Default", "Settings"}));
    const std::string text = data.Format(RegistryRoot::CurrentUser);
    // The key and the value keep their first spellings, Settings and WelcomeMsg, while the data is
    // the later "two".
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vantrell\\Settings]\n\"WelcomeMsg\"=\"two\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vantrell\\Default]"), std::string::npos)
        << "a new key keeps the spelling of the parents that exist" << text;

    // A lower-case path deletes Settings with its values and leaves its sibling Default in place.
    EXPECT_TRUE(data.DeleteTree(Path("software\\vantrell\\settings")));
    EXPECT_FALSE(data.KeyExists(Path("Software\\Vantrell\\Settings")));
    EXPECT_TRUE(data.KeyExists(Path("Software\\Vantrell\\Default")));
    // DeleteTree returns false when there is nothing left to delete.
    EXPECT_FALSE(data.DeleteTree(Path("Software\\Vantrell\\Settings"))) << "already gone";
}

TEST(RegistryFormat, BadTextIsRejectedWithItsLine) {
    const std::string header = "Vantrell Settings Store 1\n";
    // Each case gives the line where parsing must stop and a fragment of the message. Parsing as
    // LocalMachine rejects a CurrentUser section, a blank line still counts toward the line
    // number, and dword:123456789 fails because it has nine digits.
    const struct {
        std::string text;
        int line;
        const char* says;
    } cases[] = {
        {"Windows Registry Editor Version 5.00\n", 1, "first line"},
        {header + "\"Timeout\"=dword:1\n", 2, "must follow a key"},
        {header + "[HKEY_CURRENT_USER\\Software]\n", 2, "HKEY_LOCAL_MACHINE"},
        {header + "[HKEY_LOCAL_MACHINE\\Software\n", 2, "']'"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=\"open\n", 3, "not closed"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=\"bad \\q escape\"\n", 3, "unknown escape"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=\"\\x4\"\n", 3, "two hex digits"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\n\"A\"=dword:123456789\n", 4, "1 to 8 hex digits"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=dword:\n", 3, "1 to 8 hex digits"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=hex:0g\n", 3, "hex:"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=hex:01,,02\n", 3, "hex:"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=dword:1 2\n", 3, "after the value"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\"=42\n", 3, "a value must be"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\n\"A\" dword:1\n", 3, "'='"},
        {header + "[HKEY_LOCAL_MACHINE\\S]\nTimeout=dword:1\n", 3, "expected a key"},
    };
    for (const auto& c : cases) {
        CRegistryData data;
        // This key exists before parsing. A failed parse must leave the data empty, so Parse does
        // not keep this earlier content either.
        data.CreateKey(Path("Leftover"));
        int line = 0;
        std::string error;
        EXPECT_FALSE(data.Parse(c.text, RegistryRoot::LocalMachine, &line, &error)) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(data.Empty()) << "a failed parse leaves nothing half-read";
    }
}

TEST(RegistryFormat, EnvironmentReferencesExpand) {
    CScopedEnv one("VANTRELL_TEST_ONE", "/srv/ftp");
    CScopedEnv empty("VANTRELL_TEST_EMPTY", "");
    ::unsetenv("VANTRELL_TEST_UNSET");
    // An empty variable expands to nothing. A reference to an unset one stays as written, and so
    // do a lone percent sign and an empty pair.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%VANTRELL_TEST_ONE%/pub", "/srv/ftp/pub"},
        {"a%VANTRELL_TEST_ONE%b%VANTRELL_TEST_ONE%c", "a/srv/ftpb/srv/ftpc"},
        {"x%VANTRELL_TEST_EMPTY%y", "xy"},
        {"%VANTRELL_TEST_UNSET%/x", "%VANTRELL_TEST_UNSET%/x"},
        {"%VANTRELL_TEST_UNSET%VANTRELL_TEST_ONE%", "%VANTRELL_TEST_UNSET%VANTRELL_TEST_ONE%"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"", ""},
    };
    // In the fifth case the unset reference is kept, and scanning resumes after its closing
    // percent. The rest is therefore not read as a reference to the set variable.
    for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentReferences(c.in), c.out) << c.in;
}

TEST(RegistryRoots, NamesSelectFilesResolvedAtEachUse) {
    EXPECT_EQ(RegistryRootFromName("HKEY_LOCAL_MACHINE"), RegistryRoot::LocalMachine);
    // Root names match without regard to case. Other roots and the empty name give None.
    EXPECT_EQ(RegistryRootFromName("hkey_current_user"), RegistryRoot::CurrentUser);
    EXPECT_EQ(RegistryRootFromName("HKEY_USERS"), RegistryRoot::None);
    EXPECT_EQ(RegistryRootFromName(""), RegistryRoot::None);

    CSandbox a, b;
    {
        CScopedEnv home("VANTRELL_HOME", a.Path());
        CScopedEnv xdg("XDG_CONFIG_HOME", a.File("cfg"));
        // Store files are computed from the environment at each call: the machine store under the
        // program folder, the user store under XDG_CONFIG_HOME.
        EXPECT_EQ(RegistryStoreFile(RegistryRoot::LocalMachine), a.File("registry/machine.reg"));
        EXPECT_EQ(RegistryStoreFile(RegistryRoot::CurrentUser), a.File("cfg/vantrell/user.reg"));
        // Each write goes through a store object that is dropped at once. The values are read back
        // later by new objects.
        ASSERT_TRUE(CRegistryStore(RegistryRoot::LocalMachine).ApplyChanges("K", {{"V", RegValue::Dword(1)}}));
        ASSERT_TRUE(CRegistryStore(RegistryRoot::CurrentUser).ApplyChanges("K", {{"V", RegValue::Dword(2)}}));
    }
    {
        CScopedEnv home("VANTRELL_HOME", b.Path());
        // With XDG_CONFIG_HOME empty, the user store falls back to .config under HOME.
        CScopedEnv xdg("XDG_CONFIG_HOME", "");
        CScopedEnv user("HOME", b.File("home"));
        EXPECT_EQ(RegistryStoreFile(RegistryRoot::CurrentUser), b.File("home/.config/vantrell/user.reg"));
        // The machine store now resolves into folder b, which holds no store yet.
        EXPECT_FALSE(CRegistryStore(RegistryRoot::LocalMachine).GetValue("K", "V")) << "a fresh program folder";
    }
    CScopedEnv home("VANTRELL_HOME", a.Path());
    CScopedEnv xdg("XDG_CONFIG_HOME", a.File("cfg"));
    // Back in folder a, the value written earlier is found, with the key and value names given in
    // lower case.
    EXPECT_EQ(CRegistryStore(RegistryRoot::LocalMachine).GetValue("k", "v")->dword, 1u);
    EXPECT_EQ(CRegistryStore(RegistryRoot::CurrentUser).GetValue("K", "V")->dword, 2u);
    struct stat st {};
    ASSERT_EQ(::stat(a.File("registry/machine.reg").c_str(), &st), 0);
    // Only the owner may read or write the machine store file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store holds passwords";
}

TEST_F(StoreTest, HandEditedFileIsRead) {
    // The file uses CRLF line ends, ; and # comments and a blank line before the header, spaces
    // around '=', upper-case EXPAND and hex digits, a hex value continued by a trailing backslash,
    // and a repeated Timeout.
    m_box.Write("registry/machine.reg",
                "; settings written by hand\r\n"
                "\r\n"
                "Vantrell Settings Store 1\r\n"
                "# another comment\r\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings]\r\n"
                "  \"Timeout\" = dword:0001ADB0   \r\n"
                "\"welcomemsg\"=\"220 Hi\\r\\n\"\r\n"
                "\"NTRootDirectory\"=EXPAND:\"%VANTRELL_HOME%/ftp\"\r\n"
                "\"SOAPPassword\"=hex:DA,39,a3,ee,5e,6b,4b,0d,32,55,\\\r\n"
                "    bf,ef,95,60,18,90,af,d8,07,09\r\n"
                "\"Timeout\"=dword:1adb0\r\n"
                "\r\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\10.0.0.1]\r\n"
                "\"ListenPort\"=dword:15\r\n");
    CRegistryStore store(RegistryRoot::LocalMachine);
    // 0001ADB0 is 0x1adb0, which is 110000. The later duplicate line holds the same number.
    EXPECT_EQ(store.GetValue(kKey, "TIMEOUT")->dword, 110000u);
    // The lower-case name in the file still answers to WelcomeMsg.
    EXPECT_EQ(store.GetValue(kKey, "WelcomeMsg")->data, "220 Hi\r\n");
    auto root = store.GetValue(kKey, "NTRootDirectory");
    EXPECT_EQ(root->type, RegType::ExpandSz);
    // The value is stored with its reference unexpanded. Expanding it here uses the program-folder
    // variable that the fixture pointed at the sandbox.
    EXPECT_EQ(ExpandEnvironmentReferences(root->data), m_box.Path() + "/ftp");
    EXPECT_EQ(store.GetValue(kKey, "SOAPPassword")->data.size(), 20u) << "continued on the next line";
    // Dword values are hex, so 15 is read as 21.
    EXPECT_EQ(store.GetValue("Software\\Vantrell FTP Server\\Vantrell FTP Server\\10.0.0.1", "ListenPort")->dword, 21u);
    EXPECT_TRUE(store.KeyExists("Software\\Vantrell FTP Server")) << "parents of a written key exist";
    EXPECT_EQ(store.Subkeys("Software\\Vantrell FTP Server\\Vantrell FTP Server"),
              (std::vector<std::string>{"10.0.0.1", "Settings"}));

    // Changing one value keeps every other value that was read from the hand-written file.
    ASSERT_TRUE(store.ApplyChanges(kKey, {{"Timeout", RegValue::Dword(5)}}));
    EXPECT_EQ(store.GetValue(kKey, "welcomemsg")->data, "220 Hi\r\n") << "a change keeps the rest";
    EXPECT_EQ(store.GetValue(kKey, "Timeout")->dword, 5u);
}

TEST_F(StoreTest, CorruptFileIsReportedReadAsEmptyAndKeptAside) {
    const std::string corrupt =
        "Vantrell Settings Store 1\n"
        "[HKEY_LOCAL_MACHINE\\Software\\V\\Settings]\n"
        "\"Timeout\"=dword:10\n"
        "\"WelcomeMsg\"=\"unfinished\n";
    m_box.Write("registry/machine.reg", corrupt);
    CServerLog log;
    CRegistryStore store(RegistryRoot::LocalMachine);
    // A corrupt store reads as empty, so callers find no value and use their defaults.
    EXPECT_FALSE(store.GetValue("Software\\V\\Settings", "Timeout")) << "defaults apply";
    EXPECT_FALSE(store.KeyExists("Software\\V"));
    const std::string logged = log.Dump();
    EXPECT_NE(logged.find("ERROR Settings store " + MachineFile() + " is not valid at line 4"), std::string::npos)
        << logged;
    // Reading never writes, so the operator's file is still byte for byte the same.
    EXPECT_EQ(m_box.Read("registry/machine.reg"), corrupt) << "reading changes nothing";
    // A second read must not log the failure again.
    store.KeyExists("Software\\V");
    EXPECT_EQ(log.Lines().size(), 1u) << "reported once, not at every read";

    // The first write keeps the corrupt content in a file named machine.reg.corrupt- plus a
    // suffix, then writes the new store.
    ASSERT_TRUE(store.ApplyChanges("Software\\V\\Settings", {{"Timeout", RegValue::Dword(7)}}));
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(m_box.File("registry")))
        if (entry.path().filename().string().rfind("machine.reg.corrupt-", 0) == 0)
            backups.push_back(entry.path().string());
    ASSERT_EQ(backups.size(), 1u);
    std::ifstream in(backups[0], std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, corrupt) << "the operator's file is kept as it was";
    // The log names the file where the corrupt content was kept.
    EXPECT_NE(log.Dump().find("kept as " + backups[0]), std::string::npos) << log.Dump();
    EXPECT_EQ(store.GetValue("Software\\V\\Settings", "Timeout")->dword, 7u);
    // The store now holds only the change just written, whose single top-level key is Software.
    EXPECT_EQ(store.Snapshot().Subkeys({}), (std::vector<std::string>{"Software"}));
}

TEST_F(StoreTest, WritesLeaveNoTemporaryFilesAndSkipNoOps) {
    CRegistryStore store(RegistryRoot::LocalMachine);
    ASSERT_TRUE(store.CreateKey(kKey));
    // Changes apply in order: A is set and then removed by the nullopt entry, while B stays.
    ASSERT_TRUE(store.ApplyChanges(kKey, {{"A", RegValue::Dword(1)}, {"B", RegValue::String("x")}, {"A", std::nullopt}}));
    EXPECT_FALSE(store.GetValue(kKey, "A"));
    EXPECT_EQ(store.GetValue(kKey, "B")->data, "x");
    struct stat before {};
    // The inode before the no-op calls. An unchanged number after them is taken as a sign that the
    // file was not replaced.
    ASSERT_EQ(::stat(MachineFile().c_str(), &before), 0);
    // Creating a key that exists and setting B to the value it already has change nothing.
    ASSERT_TRUE(store.CreateKey(kKey));
    ASSERT_TRUE(store.ApplyChanges(kKey, {{"B", RegValue::String("x")}}));
    struct stat after {};
    ASSERT_EQ(::stat(MachineFile().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "nothing changed, nothing written";

    EXPECT_TRUE(store.DeleteTree("Software\\Vantrell FTP Server"));
    // The second delete finds nothing and returns false.
    EXPECT_FALSE(store.DeleteTree("Software\\Vantrell FTP Server"));
    // Deleting a subtree leaves its parent key in place.
    EXPECT_TRUE(store.KeyExists("Software"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_box.File("registry")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the store and its lock file remain; the writes leave no temporary file behind.
    EXPECT_EQ(names, (std::vector<std::string>{"machine.reg", "machine.reg.lock"}));
}

namespace {

// Starts this test program again with only `test` (a disabled helper) and
// the extra environment. Returns its process id, or -1.
pid_t RunHelper(const std::string& test, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    // The child gets a copy of this process's environment, with the extra entries appended after
    // it.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // posix_spawn takes mutable char pointers. These point into env, which outlives the call.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // /proc/self/exe names this test program, so the child runs the same binary.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Disabled tests run only with this flag, and the filter limits the child to the one helper.
    std::string also = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // A nonzero result means no child was started.
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// Waits for a helper started by RunHelper: its exit status, or -1 when it
// had to be killed after `timeout`.
int WaitHelper(pid_t pid, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t done = 0;
    // The loop polls every 20 ms without blocking, until the child exits or the deadline passes.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A child past its deadline is killed and then reaped, so that it does not stay behind as a
    // zombie.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal counts as a failure, the same as a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A valid store whose bytes are compared afterwards to tell whether anything overwrote it.
const char kUnreadable[] = "Vantrell Settings Store 1\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:1\n";

}  // namespace

// Run in a child process by UnreadableFileIsNotOverwritten when the tests run
// as root, who could read any file: it gives up root first.
TEST(RegistryStoreHelper, DISABLED_WriteAsNobody) {
    // The group is changed before the user, because once root is given up the setgid call would be
    // refused.
    ASSERT_EQ(::setgid(65534), 0);
    ASSERT_EQ(::setuid(65534), 0);
    CRegistryStore store(RegistryRoot::LocalMachine);
    // This process cannot read the root-owned file with mode 0600, so the store must refuse the
    // write rather than replace the file.
    EXPECT_FALSE(store.ApplyChanges("K", {{"W", RegValue::Dword(2)}}));
}

TEST_F(StoreTest, UnreadableFileIsNotOverwritten) {
    m_box.Write("registry/machine.reg", kUnreadable);
    // Root can read any file whatever its mode, so that case needs the helper to run under another
    // user.
    if (::geteuid() == 0) {
        // The folder is open to the helper, so only the store's own check
        // can keep the file.
        ASSERT_EQ(::chmod(m_box.Path().c_str(), 0755), 0);
        // The registry folder is writable by everyone, so the helper could create or replace files
        // there.
        ASSERT_EQ(::chmod(m_box.File("registry").c_str(), 0777), 0);
        // The file stays readable only by its owner, root.
        ASSERT_EQ(::chmod(MachineFile().c_str(), 0600), 0);
        pid_t pid = RunHelper("RegistryStoreHelper.DISABLED_WriteAsNobody", {});
        ASSERT_GT(pid, 0);
        // The helper exits with 0 only if all of its expectations held.
        EXPECT_EQ(WaitHelper(pid, std::chrono::seconds(60)), 0);
    } else {
        // Mode 0 keeps the file from this non-root user.
        ASSERT_EQ(::chmod(MachineFile().c_str(), 0), 0);
        CServerLog log;
        CRegistryStore store(RegistryRoot::LocalMachine);
        EXPECT_FALSE(store.ApplyChanges("K", {{"W", RegValue::Dword(2)}}));
        // The refusal is logged under Server, together with the reason.
        EXPECT_NE(log.Dump().find("cannot be read"), std::string::npos) << log.Dump();
        ::chmod(MachineFile().c_str(), 0600);
    }
    // In the non-root branch this read needs the 0600 mode restored above. In either branch the
    // content must be untouched.
    EXPECT_EQ(m_box.Read("registry/machine.reg"), kUnreadable);
}

// Run in a child process by TwoProcessesKeepEachOthersValues.
TEST(RegistryStoreHelper, DISABLED_WriterProcess) {
    // Each child gets its role, A or B, and its step count through the environment.
    const char* role = std::getenv("VANTRELL_STORE_WRITER");
    ASSERT_NE(role, nullptr);
    const int count = std::atoi(std::getenv("VANTRELL_STORE_COUNT"));
    CRegistryStore store(RegistryRoot::LocalMachine);
    const std::string own = std::string(kKey) + "\\" + role;
    for (int i = 0; i < count; ++i) {
        // Each step adds a new indexed value and overwrites the role's own counter. An update lost
        // to the other process would show up as a missing indexed value or a stale counter.
        ASSERT_TRUE(store.ApplyChanges(kKey, {{std::string(role) + "-" + std::to_string(i), RegValue::Dword(i)},
                                              {role, RegValue::Dword(i)}}));
        // The process's own value reads back at once, even while the other process writes.
        ASSERT_EQ(store.GetValue(kKey, role)->dword, static_cast<uint32_t>(i));
        // Structural changes interleave with the value changes.
        if (i % 10 == 0) {
            // On every tenth step, eight times in 80 steps, a scratch key is created and deleted
            // under the role's own key.
            ASSERT_TRUE(store.CreateKey(own + "\\Scratch"));
            ASSERT_TRUE(store.DeleteTree(own + "\\Scratch"));
        }
    }
}

TEST_F(StoreTest, TwoProcessesKeepEachOthersValues) {
    // Two children run 80 steps each at the same time against the same machine store file.
    const int count = 80;
    const std::string countText = "VANTRELL_STORE_COUNT=" + std::to_string(count);
    std::vector<pid_t> children;
    for (const char* role : {"A", "B"}) {
        pid_t pid = RunHelper("RegistryStoreHelper.DISABLED_WriterProcess",
                              {std::string("VANTRELL_STORE_WRITER=") + role, countText});
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Both children must exit with 0 within two minutes.
    for (pid_t pid : children) EXPECT_EQ(WaitHelper(pid, std::chrono::seconds(120)), 0) << "writer " << pid;
    CRegistryStore store(RegistryRoot::LocalMachine);
    CRegistryData data = store.Snapshot();
    for (const char* role : {"A", "B"}) {
        ASSERT_NE(data.GetValue(Path(kKey), role), nullptr);
        // The last step is i = 79, so each counter must end at 79.
        EXPECT_EQ(data.GetValue(Path(kKey), role)->dword, static_cast<uint32_t>(count - 1)) << role;
        for (int i = 0; i < count; ++i)
            EXPECT_NE(data.GetValue(Path(kKey), std::string(role) + "-" + std::to_string(i)), nullptr)
                << role << " lost value " << i;
    }
    // Each role leaves 80 indexed values plus its own counter: 2 * 80 + 2 = 162 values in the
    // settings key.
    EXPECT_EQ(data.FindKey(Path(kKey))->values.size(), static_cast<size_t>(2 * count + 2));
}
