// The manual pages and the bash completion of vantrellctl: the pages render
// without a warning and name every command the programs take; the completion,
// run in a real bash, offers the commands, the settings table's names and the
// program folder's accounts, directories and folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>

#include "accounts/Profiles.h"
#include "core/SettingsTable.h"
#include "host/Ctl.h"
#include "host/ServiceHost.h"
#include "ChildProcess.h"
#include "support/Sandbox.h"

namespace {

// Looks only in three fixed folders, not along PATH, and returns the first path this process may
// execute. An empty result lets a test skip when the tool is not installed.
std::string Found(const char* program) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(folder) + "/" + program;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// One finished child: its exit code and both captured streams, copied out before the child object
// is destroyed.
struct CRunResult {
    int code;
    std::string out, err;
};

// Output files are named after `tag` inside `run`, so a later run with the same tag truncates the
// earlier files. If the child is still running after 30 seconds, the failure is recorded, the code
// stays at -1 and the child's destructor kills and reaps it.
CRunResult RunProgram(const CSandbox& run, const std::string& tag, const std::string& program,
               const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    CChildProcess child(run, tag, program, args, env);
    // Thirty seconds leaves room for slow machines; groff and bash usually end well within it.
    EXPECT_TRUE(child.Wait(std::chrono::seconds(30))) << program << " did not end";
    return {child.ExitCode(), child.Out(), child.Err()};
}

// The page `name` as it lies in the source folder's data/man, so the pages are tested without
// being installed.
std::string ManPage(const std::string& name) { return SourceDir() + "/data/man/" + name; }

// The page as text on one line: no hyphenation, whitespace collapsed.
std::string RenderedText(const CSandbox& run, const std::string& page) {
    // -P-cbou asks the output driver for plain characters without overstrike emphasis, -rHY=0
    // turns hyphenation off and -rLL=200n gives long lines, so the phrases the tests search for
    // are rarely split across lines.
    const CRunResult rendered =
        RunProgram(run, "render", Found("groff"), {"-man", "-Tascii", "-P-cbou", "-rHY=0", "-rLL=200n", page});
    // A failed rendering is recorded, but whatever text came out is still collapsed and returned.
    EXPECT_EQ(rendered.code, 0) << rendered.err;
    std::string text;
    bool space = false;
    // Each run of whitespace becomes one space, and only when a character follows it, so leading
    // and trailing whitespace disappear. For example, "EXIT\n   STATUS\n" becomes "EXIT STATUS".
    for (char c : rendered.out) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space && !text.empty()) text += ' ';
        space = false;
        text += c;
    }
    return text;
}

// Each page is checked by groff with every warning on and by man as a reader would see it. If one
// tool is missing, only its part is skipped.
TEST(ManPages, RenderWithoutWarnings) {
    const std::string groff = Found("groff"), man = Found("man");
    if (groff.empty() && man.empty()) GTEST_SKIP() << "neither groff nor man is installed";
    CSandbox run;
    for (const char* page : {"vantrell.8", "vantrellctl.8"}) {
        SCOPED_TRACE(page);
        if (!groff.empty()) {
            // -ww turns on all warnings and -z throws away the formatted output, so anything on
            // standard error is a diagnostic and fails the test.
            const CRunResult checked = RunProgram(run, "groff", groff, {"-man", "-ww", "-z", ManPage(page)});
            EXPECT_EQ(checked.code, 0);
            EXPECT_EQ(checked.err, "");
        }
        if (!man.empty()) {
            // --warnings passes warnings through to the formatter and -l reads the argument as a
            // local file. MANWIDTH fixes the width, so the result does not depend on a terminal.
            const CRunResult shown =
                RunProgram(run, "man", man, {"--warnings", "-l", ManPage(page)}, {{"MANWIDTH", "80"}});
            EXPECT_EQ(shown.code, 0);
            EXPECT_EQ(shown.err, "");
            // The heading must come through formatting, which shows that man produced the page and
            // not just an empty success.
            EXPECT_NE(shown.out.find("EXIT STATUS"), std::string::npos);
        }
    }
}

// Every command and subcommand is in the help text and on the page, and the
// page's exit statuses are the ones the program uses.
TEST(ManPages, NameEveryCommandOfTheHelpTexts) {
    if (Found("groff").empty()) GTEST_SKIP() << "groff is not installed";
    CSandbox run;
    // The help text that the command-line parser prints, taken directly from the code rather than
    // from a child process.
    const std::string usage = CtlUsage();
    const std::string page = RenderedText(run, ManPage("vantrellctl.8"));
    // Each command is described in the COMMANDS section (names elsewhere on
    // the page do not count).
    const size_t commandsAt = page.find(" COMMANDS "), settingsAt = page.find(" SETTINGS ");
    // The headings are searched with a space on each side. After the whitespace collapse this
    // separates them from words that only contain them, and COMMANDS is expected before SETTINGS.
    ASSERT_NE(commandsAt, std::string::npos);
    ASSERT_NE(settingsAt, std::string::npos);
    const std::string commandsSection = page.substr(commandsAt, settingsAt - commandsAt);
    // The JSON paragraph runs from the line that starts with --json to the next blank line. If
    // there is no blank line, substr clamps and takes the rest of the text.
    const size_t jsonAt = usage.find("\n--json");
    ASSERT_NE(jsonAt, std::string::npos);
    const std::string jsonParagraph = usage.substr(jsonAt, usage.find("\n\n", jsonAt) - jsonAt);
    for (const CCtlCommandInfo& info : CtlCommands()) {
        std::vector<std::string> subcommands(info.subcommands.begin(), info.subcommands.end());
        // A command without subcommands gets one empty entry, so the loop checks the bare command
        // name once.
        if (subcommands.empty()) subcommands.push_back("");
        for (const std::string& sub : subcommands) {
            const std::string words = std::string(info.name) + (sub.empty() ? "" : " " + sub);
            // The help text may join alternatives: "interface add|remove".
            const std::regex inUsage("(^|[ |])" + std::string(info.name) + (sub.empty() ? "" : " ([a-z]+\\|)*" + sub) +
                                     "($|[ |\\n])");
            EXPECT_TRUE(std::regex_search(usage, inUsage)) << words << " is not in the help text";
            // The page is searched literally, so it must spell out "name subcommand" in full in
            // its COMMANDS section.
            EXPECT_NE(commandsSection.find(words), std::string::npos) << words << " is not in the page's COMMANDS";
        }
        for (const char* json : info.json) {
            // An empty entry in info.json means the bare command takes --json; any other entry is
            // a subcommand that does.
            const std::string words = std::string(info.name) + (*json ? std::string(" ") + json : "");
            EXPECT_NE(jsonParagraph.find(words), std::string::npos) << words << " is not among the JSON commands";
        }
    }
    // After the collapse, the table reads as one line: the heading runs straight into its first
    // row, hence "EXIT STATUS 0 Done".
    for (const char* status : {"EXIT STATUS 0 Done", "1 Refused or failed", "2 The command line is wrong",
                               "3 The account, directory or block entry named does not exist"})
        EXPECT_NE(page.find(status), std::string::npos) << status;

    const std::string daemonPage = RenderedText(run, ManPage("vantrell.8"));
    // Each option of the daemon must appear both in its own usage text and on its page.
    for (const char* option : {"-Service", "-RegServer", "-UnregServer", "-UninstallServer", "--help", "--version"}) {
        EXPECT_NE(UsageText().find(option), std::string::npos) << option;
        EXPECT_NE(daemonPage.find(option), std::string::npos) << option << " is not on the vantrell page";
    }
}

// --- completion ------------------------------------------------------------------------

std::string Quoted(const std::string& word) {
    // Shell single quoting: each ' becomes '\'' (close the quote, an escaped quote, reopen). So
    // "it's" turns into 'it'\''s', and a name with a space stays one word in COMP_WORDS.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// SetUp builds a program folder with the in-process command runner: three accounts (one with a
// space in its name), two directories for one account and one hand-added interface. Two empty
// folders are added for path completion.
class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"user", "add", "alice", "--password", "pw"},
                 {"user", "add", "albert", "--password", "pw"},
                 {"user", "add", "Bob Lee", "--password", "pw"},
                 {"root", "add", "alice", "pub", "/srv/pub", "D"},
                 {"root", "add", "alice", "private", "/srv/private", "DU"},
                 {"interface", "add", "10.1.2.3"}}) {
            // Every command gets --home, so it writes into the sandbox and not into a folder named
            // by the environment.
            std::vector<std::string> full = {"--home", m_home.Path()};
            full.insert(full.end(), args.begin(), args.end());
            std::istringstream in;
            std::ostringstream out, err;
            // An ASSERT here ends SetUp at the first failed command, and gtest then skips the test
            // body.
            ASSERT_EQ(RunCtl(full, in, out, err), 0) << err.str();
        }
        // Both folder names start with "srv-", so completing that prefix must offer exactly these
        // two paths.
        std::filesystem::create_directories(m_home.Path() + "/srv-a");
        std::filesystem::create_directories(m_home.Path() + "/srv-b");
    }

    // What _vantrellctl offers for the command line `words`, the last word
    // being completed.
    std::vector<std::string> Complete(std::vector<std::string> words,
                                      const std::map<std::string, std::string>& env = {}) {
        // The executable's path becomes COMP_WORDS[0], the place where bash puts the command name.
        words.insert(words.begin(), BuiltExecutable("vantrellctl"));
        std::string list;
        for (const auto& word : words) list += Quoted(word) + " ";
        // If the completion file cannot be sourced, the script exits with 9 and the exit-code
        // check fails. COMP_CWORD is the index of the last word: for {"user", ""} the words are
        // (exe 'user' '') and COMP_CWORD=2. Each entry of COMPREPLY is printed on its own line.
        const std::string script = "source " + Quoted(SourceDir() + "/data/completion/vantrellctl") +
                                   " || exit 9; COMP_WORDS=(" + list + "); COMP_CWORD=" +
                                   std::to_string(words.size() - 1) +
                                   "; _vantrellctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // The running counter gives each call its own output files, so the files of every
        // completion in a test stay apart.
        const CRunResult bash =
            RunProgram(m_run, "bash" + std::to_string(m_runs++), "/bin/bash", {"-c", script}, env);
        EXPECT_EQ(bash.code, 0) << bash.err;
        // Any message from bash or from the completion script counts as a failure, even when bash
        // exits with 0.
        EXPECT_EQ(bash.err, "");
        std::vector<std::string> offered;
        std::istringstream lines(bash.out);
        // With an empty COMPREPLY, printf still prints its format once, giving a single empty
        // line. Dropping empty lines turns that into an empty list.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offered.push_back(line);
        // Sorted because the test compares which words are offered, not the order in which the
        // script offers them.
        std::sort(offered.begin(), offered.end());
        return offered;
    }

    static std::vector<std::string> Sorted(std::vector<std::string> words) {
        std::sort(words.begin(), words.end());
        return words;
    }
    // The names the settings table gives for `key`, sorted like the output of Complete.
    static std::vector<std::string> SettingNames(SettingKey key) {
        std::vector<std::string> names;
        for (const CSettingInfo& info : SettingsTable(key)) names.push_back(info.name);
        return Sorted(names);
    }

    // m_home is the program folder the completion reads; m_run holds the files of the bash
    // children.
    CSandbox m_home, m_run;
    int m_runs = 0;
};

TEST_F(CompletionTest, OffersCommandsSettingNamesAndTheFoldersAccounts) {
    std::vector<std::string> commands;
    // Only the command names are collected; subcommands are checked by the cases below.
    for (const CCtlCommandInfo& info : CtlCommands()) commands.push_back(info.name);
    const std::string home = m_home.Path();
    // Each case lists the words after the executable, the last one being completed, and the sorted
    // words expected. The cases cover a prefix completing to itself with --home=, a nonexistent
    // folder offering no accounts, and setting keys that include the hand-added interface.
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> offered;
    } cases[] = {
        {{""}, Sorted(commands)},
        {{"--home", home, "us"}, {"user"}},
        {{"-"}, {"--help", "--home", "--json"}},
        {{"user", ""}, {"add", "delete", "list", "passwd", "rename", "show"}},
        {{"stats", ""}, {"report", "show"}},
        {{"status", ""}, {"--json"}},
        {{"--home", home, "user", "show", ""}, {"Bob Lee", "albert", "alice"}},
        {{"--home", home, "user", "show", "al"}, {"albert", "alice"}},
        {{"--home=" + home, "--json", "user", "delete", "B"}, {"Bob Lee"}},
        {{"--home", home, "root", "remove", "alice", ""}, {"private", "pub"}},
        {{"--home", home, "root", "add", "alice", "files", home + "/srv-"}, {home + "/srv-a", home + "/srv-b"}},
        {{"--home", home, "interface", "remove", ""}, {"10.1.2.3"}},
        {{"--home", home, "setting", "get", ""}, {"10.1.2.3", "Default", "Settings", "UI"}},
        {{"--home", home, "setting", "set", "Default", ""}, SettingNames(SettingKey::Default)},
        {{"--home", home, "setting", "set", "Settings", ""}, SettingNames(SettingKey::Settings)},
        {{"--home", home, "setting", "get", "10.1.2.3", ""}, SettingNames(SettingKey::Interface)},
        {{"--home", home, "setting", "get", "Default", "List"}, {"ListenPort"}},
        {{"--home", home, "setting", "list", "U"}, {"UI"}},
        {{"user", "list", "-"}, {"--json"}},
        {{"user", "add", "carol", "--pa"}, {"--password"}},
        {{"user", "passwd", "alice", "-"}, {}},
        {{"block", "mode", ""}, {"allow", "deny"}},
        {{"--home", home + "/srv-"}, {home + "/srv-a", home + "/srv-b"}},
        {{"--home=" + home + "/srv-a"}, {"--home=" + home + "/srv-a"}},
        {{"--home", home + "/nowhere", "user", "show", ""}, {}},
    };
    for (const Case& c : cases) {
        // The trace names the words of a failing case, since all the cases share one EXPECT.
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(Complete(c.words), c.offered);
    }
    // Without --home: the program folder of the environment.
    EXPECT_EQ(Complete({"user", "show", "a"}, {{"VANTRELL_HOME", home}}),
              (std::vector<std::string>{"albert", "alice"}));
}

}  // namespace
