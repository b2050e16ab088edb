// The key object: typed reads, limits, pending writes and path handling.
#include <gtest/gtest.h>

#include <cstring>

#include "core/RegistryKey.h"
#include "support/Sandbox.h"

using platform::CRegistryStore;
using platform::RegistryRoot;
using platform::RegType;
using platform::RegValue;

namespace {

// A path under the machine root. Open creates it with its parents inside the sandbox.
const char kPath[] = "HKEY_LOCAL_MACHINE\\Software\\Test\\Key";

// Members are built in declaration order, so m_box exists before the two environment overrides
// take its paths. Each test starts with a store in which kPath does not exist.
class RegistryKeyTest : public ::testing::Test {
protected:
    RegistryKeyTest() : m_home("VANTRELL_HOME", m_box.Path()), m_xdg("XDG_CONFIG_HOME", m_box.File("xdg")) {}
    CSandbox m_box;
    CScopedEnv m_home;
    CScopedEnv m_xdg;
};

}  // namespace

// SplitPath returns the root and always overwrites subkey, even with an empty string. Only the
// local-machine and current-user names are known roots. Any other first part gives None, and the
// subkey is the rest after the first backslash. A bare root, with or without a trailing backslash,
// gives an empty subkey.
TEST(RegistryKeyPath, SplitPathNamesTheRoot) {
    const struct {
        const char* path;
        RegistryRoot root;
        const char* subkey;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE\\Software\\A", RegistryRoot::LocalMachine, "Software\\A"},
        {"HKEY_CURRENT_USER\\Software", RegistryRoot::CurrentUser, "Software"},
        {"HKEY_LOCAL_MACHINE", RegistryRoot::LocalMachine, ""},
        {"HKEY_LOCAL_MACHINE\\", RegistryRoot::LocalMachine, ""},
        {"HKEY_CLASSES_ROOT\\x", RegistryRoot::None, "x"},
        {"Software\\A", RegistryRoot::None, "A"},
        {"", RegistryRoot::None, ""},
    };
    for (const auto& c : cases) {
        std::string subkey = "left over";
        EXPECT_EQ(CRegistryKey::SplitPath(c.path, subkey), c.root) << c.path;
        EXPECT_EQ(subkey, c.subkey) << c.path;
    }
    CRegistryKey key;
    EXPECT_EQ(key.Open("HKEY_USERS\\Software\\X"), 0) << "an unknown root opens nothing";
    EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryKeyTest, OpenCreatesTheKeyAndTypesReadAsTheRegistryReadsThem) {
    CRegistryKey key;
    ASSERT_EQ(key.KeyExists(kPath), 0);
    ASSERT_NE(key.Open(kPath), 0);
    EXPECT_NE(key.KeyExists(kPath), 0) << "opening creates the key";
    // Open creates the parent keys too. Key names are matched ignoring case, so "SOFTWARE\\test"
    // finds "Software\\Test".
    EXPECT_NE(key.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\test"), 0) << "and its parents; names ignore case";

    key.WriteDword("Number", 42);
    key.WriteString("Text", "12345");
    // Read back at 335, the %VANTRELL_HOME% part expands to the sandbox path.
    key.WriteExpandString("Expanded", "%VANTRELL_HOME%/ftp");
    const unsigned char bytes[3] = {1, 2, 3};
    key.WriteBinary("Bytes", bytes, 3);
    key.Close();

    // Opened for reading only. The write at 344 must then fail and leave the stored 42.
    ASSERT_NE(key.Open(kPath, CRegistryKey::kRead), 0);
    EXPECT_EQ(key.ReadDword("Number", 7), 42u);
    EXPECT_EQ(key.ReadDword("number", 7), 42u) << "value names ignore case";
    // The default is returned only for an absent value. A value of another type reads as 0.
    EXPECT_EQ(key.ReadDword("Text", 7), 0u) << "a number stored as text reads as 0";
    EXPECT_EQ(key.ReadDword("Bytes", 7), 0u);
    EXPECT_EQ(key.ReadDword("Absent", 7), 7u);

    char buffer[8];
    EXPECT_EQ(key.ReadString("Text", buffer, sizeof(buffer), "def"), 5u);
    EXPECT_STREQ(buffer, "12345");
    // Capacity 4 holds three characters and the terminator. The return value counts the characters
    // copied, without the terminator.
    EXPECT_EQ(key.ReadString("Text", buffer, 4, "def"), 3u) << "cut to the capacity, terminated";
    EXPECT_STREQ(buffer, "123");
    // The default is cut in the same way: "default text" into 8 bytes gives "default" and 7.
    EXPECT_EQ(key.ReadString("Absent", buffer, sizeof(buffer), "default text"), 7u);
    EXPECT_STREQ(buffer, "default");
    // The std::string overload returns "" for a value of the wrong type, not the default.
    EXPECT_EQ(key.ReadString("Number", 100, "def"), "") << "a number is not a text";
    EXPECT_EQ(key.ReadString("Expanded", 1000, ""), m_box.Path() + "/ftp");
    EXPECT_EQ(key.ReadString("Text", buffer, 0, "def"), 0u);

    unsigned char out[8] = {};
    EXPECT_EQ(key.ReadBinary("Bytes", out, sizeof(out), nullptr, 0), 3u);
    EXPECT_EQ(std::memcmp(out, bytes, 3), 0);
    // ReadBinary copies at most the capacity and returns the count copied: 2 of the 3 stored
    // bytes.
    EXPECT_EQ(key.ReadBinary("Bytes", out, 2, nullptr, 0), 2u);
    // A value of the wrong type returns 0 even when a default is supplied.
    EXPECT_EQ(key.ReadBinary("Text", out, sizeof(out), bytes, 3), 0u) << "a text is not binary";

    EXPECT_EQ(key.WriteDword("Number", 1), 0) << "no writes without write access";
    key.Close();
    // Read straight from the store after Close, showing the refused write left the value
    // unchanged.
    EXPECT_EQ(CRegistryStore(RegistryRoot::LocalMachine).GetValue("Software\\Test\\Key", "Number")->dword, 42u);
}

// The default for an absent binary value is cut to the key's value buffer, which starts at 64
// bytes, so a 100-byte default yields 64. After the 100-byte value is read, the buffer is 100
// bytes and the same default yields all 100.
TEST_F(RegistryKeyTest, BinaryDefaultsAreBoundByTheValueBuffer) {
    CRegistryKey key;
    ASSERT_NE(key.Open(kPath), 0);
    std::string big(100, 'x');
    std::string out(200, '\0');
    EXPECT_EQ(key.BufferSize(), 64u);
    EXPECT_EQ(key.ReadBinary("Absent", out.data(), out.size(), big.data(), big.size()), 64u);
    key.WriteBinary("Big", big.data(), big.size());
    EXPECT_EQ(key.ReadBinary("Big", out.data(), out.size(), nullptr, 0), 100u);
    EXPECT_EQ(key.BufferSize(), 100u) << "grown to the largest value read";
    EXPECT_EQ(key.ReadBinary("Absent", out.data(), out.size(), big.data(), big.size()), 100u);
}

// Writes stay pending in the key until Flush, Close or destruction. The key's own reads see them;
// another open key reads only the store.
TEST_F(RegistryKeyTest, PendingWritesAreSeenThroughTheKeyAndStoredAtClose) {
    CRegistryKey writer;
    ASSERT_NE(writer.Open(kPath), 0);
    writer.WriteDword("A", 1);
    writer.WriteDword("A", 2);
    writer.WriteString("B", "b");
    EXPECT_EQ(writer.ReadDword("a", 0), 2u) << "the key sees its own pending writes";
    EXPECT_NE(writer.ValueExists(kPath, "B"), 0);
    // Deleting the pending B succeeds once and then returns 0. B never reaches the store, as 385
    // confirms.
    EXPECT_NE(writer.DeleteValue("B"), 0);
    EXPECT_EQ(writer.DeleteValue("B"), 0) << "already gone";
    EXPECT_EQ(writer.ReadString("B", 10, "gone"), "gone");

    CRegistryKey other;
    ASSERT_NE(other.Open(kPath), 0);
    EXPECT_EQ(other.ReadDword("A", 0), 0u) << "not stored before the flush";
    other.WriteDword("C", 3);
    other.Close();

    // Flush stores writer's pending values while the key stays open. C, stored earlier by other,
    // survives, so storing merges values rather than replacing the whole key.
    ASSERT_NE(writer.Flush(), 0);
    EXPECT_EQ(other.ReadDword("A", 0), 0u) << "a closed key reads defaults";
    ASSERT_NE(other.Open(kPath), 0);
    EXPECT_EQ(other.ReadDword("A", 0), 2u);
    EXPECT_EQ(other.ReadDword("C", 0), 3u);
    EXPECT_EQ(other.ValueExists(kPath, "B"), 0);
    writer.WriteDword("D", 4);
    // Destruction stores what is pending.
    { CRegistryKey scoped; scoped.Open(kPath); scoped.WriteDword("E", 5); }
    writer.Close();
    CRegistryStore store(RegistryRoot::LocalMachine);
    EXPECT_EQ(store.GetValue("Software\\Test\\Key", "D")->dword, 4u);
    EXPECT_EQ(store.GetValue("Software\\Test\\Key", "E")->dword, 5u);
    EXPECT_EQ(store.GetValue("Software\\Test\\Key", "C")->dword, 3u) << "the other key's value survived";
}

TEST_F(RegistryKeyTest, SubkeysAreListedAndDeletedAsTrees) {
    CRegistryKey key;
    for (const char* sub : {"\\One\\Deep", "\\Two", "\\three"}) {
        ASSERT_NE(key.Open(std::string(kPath) + sub), 0);
        key.WriteDword("V", 1);
    }
    ASSERT_NE(key.Open(kPath), 0);
    std::vector<std::string> names{"stale"};
    // EnumerateSubkeys replaces the vector's content (the "stale" entry goes) and lists only
    // direct children, not "Deep". Its order is not relied on, hence the sort.
    ASSERT_NE(key.EnumerateSubkeys(names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Two", "three"}));
    // DeleteTree matches the name ignoring case and removes the whole subtree, so the second call
    // finds nothing and returns 0.
    EXPECT_NE(key.DeleteTree("ONE"), 0);
    EXPECT_EQ(key.DeleteTree("One"), 0);
    EXPECT_EQ(key.DeleteTree(""), 0) << "the open key itself is not a subkey";
    EXPECT_EQ(key.KeyExists(std::string(kPath) + "\\One\\Deep"), 0);
    // Value names also ignore case, so "v" finds the "V" written above.
    EXPECT_NE(key.ValueExists(std::string(kPath) + "\\Two", "v"), 0);
    key.EnumerateSubkeys(names);
    EXPECT_EQ(names.size(), 2u);
}
