// The getting-started wizard with the real server running in-process on a
// temporary program folder: finishing with the defaults makes an anonymous
// account that can download and upload and a certificate, after which a real
// FTP client completes AUTH TLS and PROT P; cancelling, the "show next time"
// answers, an existing account, the public address, and screenshots of the
// pages.
#include "console/GettingStarted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Profiles.h"
#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "console/SecurityPage.h"
#include "core/ListenerThread.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "net/BlockingSocket.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// Goes by stat, so a path that is missing, or that exists as a regular file, answers false; it is
// used to show that the wizard made the account's root as a real directory.
bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Like IsFolder but needs a regular file; it checks that the certificate is on disk after a
// finished wizard and still absent after a cancelled one.
bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the operator does in the wizard, page by page.
struct CWizardRun {
    // The answer to the public-address question.
    QMessageBox::StandardButton detect = QMessageBox::No;
    // Called with the user-creation page, page 0, before that page is confirmed, so a test can
    // check or change its controls; when empty, the page's defaults go through untouched.
    std::function<void(CStartWizardDlg1&)> users;
    // Called with the security page, page 2, before it is confirmed or cancelled; when empty, that
    // page also goes through as it opened.
    std::function<void(CStartWizardDlg3&)> security;
    // Cancel on this page instead of going on (-1: finish).
    int cancelOn = -1;
};

class GettingStartedTest : public CConsoleWindowTest {
protected:
    // Replaces the network page's public-address lookup with one that counts each call and hands
    // back m_publicAddress; an empty m_publicAddress makes the lookup fail, so a test that sets
    // nothing is shown no address.
    GettingStartedTest() {
        // Nothing here asks a service outside.
        CStartWizardDlg2::SetDetector([this](std::string& address) {
            // Read back as m_detections: answering No to the auto-detection question must leave it
            // at 0, and Yes must make it exactly 1.
            ++m_detections;
            if (m_publicAddress.empty()) return false;
            address = m_publicAddress;
            return true;
        });
    }
    ~GettingStartedTest() override {
        // Puts the default detector back, so a later test, including the ones that have no
        // fixture, never calls a lambda that holds `this` of a destroyed fixture.
        CStartWizardDlg2::SetDetector({});
    }

    // Runs the wizard, walking it as `run` says; answers its result.
    bool Walk(bool firstUse, const CWizardRun& run) {
        // The recorder answers message boxes by their title; this sets the auto-detection
        // question, and any other prompt gets the No the recorder was built with.
        m_prompts.answers["Continue with WAN IP auto-detection"] = run.detect;
        std::vector<std::function<void(COptionsDlg&)>> steps;
        // One step for each of the three pages, run in the order the dialog shows them; each step
        // checks that the dialog is on its page, so a step that runs early or late fails there.
        for (int page = 0; page < 3; ++page) {
            // run is captured by value, so each step keeps its own callbacks and cancel page for
            // the time RunWizard runs them later.
            steps.push_back([this, page, run](COptionsDlg& open) {
                EXPECT_EQ(open.CurrentPage(), page);
                if (page == 0 && run.users) run.users(*dynamic_cast<CStartWizardDlg1*>(open.Page(0)));
                if (page == 2 && run.security) run.security(*dynamic_cast<CStartWizardDlg3*>(open.Page(2)));
                // On the cancel page the step clicks Cancel and returns at once, so OK is never
                // clicked on the same page.
                if (page == run.cancelOn) {
                    open.CancelButton()->click();
                    return;
                }
                open.OkButton()->click();
            });
            // No steps are queued after the cancelled page, because the wizard closes there; with
            // cancelOn at -1 all three pages are confirmed.
            if (page == run.cancelOn) break;
        }
        // The steps are queued before RunWizard, which blocks inside the modal dialog until it
        // closes, and each step runs when its page is shown.
        Answer(steps);
        // firstUse only changes what a cancel does: at first use the wizard asks about next time,
        // as the cancel test shows.
        return m_window->RunWizard(firstUse);
    }

    // Looks the account up while holding the profiles lock and answers nullopt when there is none;
    // the existing-account test shows that the name is matched with case ignored.
    std::optional<UserProfile> Account(const std::string& name) {
        ProfilesLock lock;
        UserProfile profile;
        if (!CProfiles::GetInstance().GetProfile(name, profile)) return std::nullopt;
        return profile;
    }

    // Any prompt not named in answers is given No.
    CPromptRecorder m_prompts{QMessageBox::No};
    std::string m_publicAddress;
    int m_detections = 0;
};

TEST_F(GettingStartedTest, TheDefaultsMakeAnAnonymousAccountAndTlsThatARealClientUses) {
    // The server runs before the wizard, so the wizard's TLS setup and the client below both reach
    // a live listener.
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    // A port of 0 means no listener came up, and the client would have nothing to connect to.
    const unsigned port = LoopbackPort();
    ASSERT_NE(port, 0u);
    // TLS starts off, so allowing it at the end can only come from the wizard.
    EXPECT_EQ(GetSettings()->GetAllowSSL(), 0);

    CWizardRun run;
    run.users = [this](CStartWizardDlg1& page) {
        // These are the page's defaults: an account is made, it is anonymous, download and upload
        // are ticked, the password is disabled because the account is anonymous, and the root is
        // named ftproot inside the program folder behind a path field that can't be typed into.
        EXPECT_TRUE(page.CreateBox()->isChecked());
        EXPECT_TRUE(page.AnonymousBox()->isChecked());
        EXPECT_TRUE(page.DownloadBox()->isChecked());
        EXPECT_TRUE(page.UploadBox()->isChecked());
        EXPECT_FALSE(page.PasswordEdit()->isEnabled());
        EXPECT_EQ(page.NameEdit()->text(), "Anonymous");
        EXPECT_EQ(page.RootEdit()->text(), "ftproot");
        EXPECT_EQ(page.PathEdit()->text().toStdString(), m_home.File("ftproot"));
        EXPECT_TRUE(page.PathEdit()->isReadOnly());
    };
    run.security = [](CStartWizardDlg3& page) {
        // The security page takes its initial tick from the settings, where TLS is off; the
        // subject fields start with the machine's host name and fixed texts.
        EXPECT_FALSE(page.EnableBox()->isChecked()) << "TLS is off in the settings";
        EXPECT_EQ(page.SubjectFields().commonName->text().toStdString(), MachineHostName());
        EXPECT_EQ(page.SubjectFields().organization->text(), "Vantrell FTP Server");
        EXPECT_EQ(page.SubjectFields().country->text(), "US");
        // The subject fields stay disabled until the box is ticked; ticking it is what makes the
        // wizard create a certificate when it finishes.
        EXPECT_FALSE(page.SubjectFields().country->isEnabled());
        page.EnableBox()->click();
        EXPECT_TRUE(page.SubjectFields().country->isEnabled());
    };
    // First use, but finished rather than cancelled, so nothing is asked about next time and the
    // wizard answers true.
    EXPECT_TRUE(Walk(true, run));

    const std::optional<UserProfile> account = Account("Anonymous");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->GetName(), "Anonymous");
    EXPECT_EQ(account->GetAnonymous(), 1);
    // The account made from the defaults has a MaxLogins of -1 and simple directories off.
    EXPECT_EQ(account->GetMaxLogins(), -1);
    EXPECT_EQ(account->GetSimpleDirectories(), 0);
    ASSERT_EQ(account->GetRoots().size(), 1u);
    EXPECT_EQ(account->GetRoots()[0].Name, "ftproot");
    EXPECT_EQ(account->GetRoots()[0].Path, m_home.File("ftproot"));
    // Both permission bits come from the two boxes that were left ticked.
    EXPECT_EQ(account->GetRoots()[0].Permissions, static_cast<uint32_t>(AllowDownload | AllowUpload));
    // The ftproot folder did not exist before the wizard ran; it is created as the account is
    // made.
    EXPECT_TRUE(IsFolder(m_home.File("ftproot"))) << "made when missing";

    // Certificate and key share one PEM file, so both settings name it and the password stays
    // empty.
    const std::string certificate = m_home.File("certificates/server.pem");
    EXPECT_TRUE(IsFile(certificate));
    EXPECT_EQ(GetSettings()->GetAllowSSL(), 1);
    EXPECT_EQ(GetSettings()->GetServerCertificate(), certificate);
    EXPECT_EQ(GetSettings()->GetServerPrivateKey(), certificate);
    EXPECT_EQ(GetSettings()->GetServerCertificatePassword(), "");
    // Answering No to the question means the detector never runs and auto-detection is saved as
    // off.
    EXPECT_EQ(GetSettings()->GetAutoDetectWAN(), 0) << "the public-address question was answered No";
    EXPECT_EQ(m_detections, 0);
    EXPECT_TRUE(CBlockingSocket::IsSSLInitialized()) << "TLS came up when the wizard finished";
    // Exactly two prompts, in order: the detection question from the network page, then the
    // confirmation after the certificate is written.
    EXPECT_EQ(m_prompts.Titles(),
              (std::vector<std::string>{"Continue with WAN IP auto-detection", "Certificate created"}));

    // A real client: AUTH TLS, anonymous login, PROT P, the root's listing
    // and an upload into the new directory.
    const char* const script =
                 "import ftplib, io, ssl, sys\n"
                 "class ResumingFTP_TLS(ftplib.FTP_TLS):\n"
                 "    # data connections resume the control connection's TLS session\n"
                 "    def ntransfercmd(self, cmd, rest=None):\n"
                 "        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)\n"
                 "        if self._prot_p:\n"
                 "            conn = self.context.wrap_socket(conn, server_hostname=self.host,\n"
                 "                                            session=self.sock.session)\n"
                 "        return conn, size\n"
                 "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                 "context.check_hostname = False\n"
                 "context.verify_mode = ssl.CERT_NONE\n"
                 "ftp = ResumingFTP_TLS(context=context, timeout=20)\n"
                 "ftp.connect('127.0.0.1', int(sys.argv[1]))\n"
                 "print(ftp.auth())\n"
                 "ftp.login('anonymous', 'guest@example.test')\n"
                 "print(ftp.prot_p())\n"
                 "print('root:', ftp.nlst())\n"
                 "ftp.cwd('ftproot')\n"
                 "ftp.storbinary('STOR hello.txt', io.BytesIO(b'over TLS'))\n"
                 "ftp.quit()\n"
                 "print('done')\n";
    // The server runs on this thread's loop: events go on while the client works.
    const CClientRun client = RunPython(m_home, "tls", script,
                                        std::to_string(port) + " >" + m_home.File("tls.out") + " 2>&1; echo $? >" +
                                            m_home.File("tls.rc"));
    // A nonzero status is only reported here; the result is judged by tls.rc, which the shell
    // writes with echo $? once Python has exited.
    if (client.status != 0) std::fprintf(stderr, "the FTP client did not run\n");
    // tls.rc is written only after the client exits, so an empty file means it never finished and
    // the output below would be partial.
    const bool ended = client.ended && !m_home.Read("tls.rc").empty();
    ASSERT_TRUE(ended);
    const std::string said = m_home.Read("tls.out");
    // The client's whole output goes with each failure, so a broken handshake or login can be read
    // in the test log.
    EXPECT_EQ(m_home.Read("tls.rc"), "0\n") << said;
    // 234 is the server's reply to AUTH TLS and 200 its reply to PROT P, both printed by the
    // script.
    EXPECT_NE(said.find("234"), std::string::npos) << said;
    EXPECT_NE(said.find("200"), std::string::npos) << said;
    // The anonymous login sees one entry at the top, the account's single root.
    EXPECT_NE(said.find("root: ['ftproot']"), std::string::npos) << said;
    EXPECT_NE(said.find("done"), std::string::npos) << said;
    // The upload lands in the real folder behind that root, showing the protected data connection
    // carried the bytes.
    EXPECT_EQ(m_home.Read("ftproot/hello.txt"), "over TLS");
}

TEST_F(GettingStartedTest, APublicAddressFoundIsUsedForPassiveModeWhenTheWizardFinishes) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    // The fake detector hands this back once the detection question is answered Yes.
    m_publicAddress = "203.0.113.7";
    CWizardRun run;
    run.detect = QMessageBox::Yes;
    bool shown = false;
    // Runs on the security page, after the network page has been shown and confirmed;
    // COptionsDlg::Current gives the open dialog, because the callback only receives page 2.
    run.security = [&shown](CStartWizardDlg3&) {
        COptionsDlg* open = COptionsDlg::Current();
        auto* network = dynamic_cast<CStartWizardDlg2*>(open->Page(1));
        EXPECT_EQ(network->DetectionField()->text(), "WAN IP Detected: 203.0.113.7");
        EXPECT_EQ(network->DetectedAddress(), "203.0.113.7");
        shown = true;
    };
    // Started from the menu rather than at first use; it still finishes, and the result is true.
    EXPECT_TRUE(Walk(false, run));
    EXPECT_TRUE(shown);
    // Detection ran exactly once, when the network page was shown.
    EXPECT_EQ(m_detections, 1);
    EXPECT_EQ(GetSettings()->GetAutoDetectWAN(), 1);
    // The listener takes the address after the wizard closes, so events are pumped until it does
    // or the limit of 10000 runs out.
    EXPECT_TRUE(ProcessUntil([] { return GetWANAddress().GetText() == "203.0.113.7"; }, 10000))
        << "the listener took the address: " << GetWANAddress().GetText();
}

TEST_F(GettingStartedTest, AnExistingCertificateIsReplacedOnlyWhenTheOperatorSaysSo) {
    // Runs once answering No to the overwrite warning and once answering Yes, on the same fixture.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        const bool replace = answer == QMessageBox::Yes;
        SCOPED_TRACE(replace ? "Yes" : "No");
        // Each round writes "old" into the certificate file, so the second round also meets an
        // existing file, and a replacement shows as changed contents.
        m_home.Write("certificates/server.pem", "old");
        // With TLS allowed the security box opens ticked, so the wizard tries to make a
        // certificate; the path is cleared so that saving a new one is visible.
        GetSettings()->SetAllowSSL(1);
        GetSettings()->SetServerCertificate("");
        // Clears the recorded prompts so that titles count from this round only.
        m_prompts.messages.clear();
        m_prompts.answers["WARNING: Certificate already exists"] = answer;
        CWizardRun run;
        run.security = [](CStartWizardDlg3& page) { EXPECT_TRUE(page.EnableBox()->isChecked()); };
        EXPECT_TRUE(Walk(false, run));
        const std::vector<std::string> titles = m_prompts.Titles();
        // titles[0] is the detection question and titles[1] the overwrite warning; on Yes a third
        // prompt follows once the new certificate is written, on No nothing more is asked.
        ASSERT_GE(titles.size(), 2u);
        EXPECT_EQ(titles[1], "WARNING: Certificate already exists");
        EXPECT_EQ(titles.size(), replace ? 3u : 2u);
        // On No the old file is left as it was; on Yes it is rewritten.
        EXPECT_EQ(m_home.Read("certificates/server.pem") == "old", !replace);
        // The settings get the certificate path only when it is replaced; on No the cleared path
        // stays empty.
        EXPECT_EQ(GetSettings()->GetServerCertificate(), replace ? m_home.File("certificates/server.pem") : "");
        // TLS stays allowed in both cases.
        EXPECT_EQ(GetSettings()->GetAllowSSL(), 1);
    }
}

TEST(GettingStartedNetwork, ADetectionThatFailsOrThrowsShowsNoAddress) {
    // No fixture here, so this test keeps its own recorder and answers Yes to the detection
    // question, which makes showing the page run the detector.
    CPromptRecorder prompts{QMessageBox::No};
    prompts.answers["Continue with WAN IP auto-detection"] = QMessageBox::Yes;
    const std::vector<std::pair<const char*, CStartWizardDlg2::Detector>> cases = {
        {"fails", [](std::string&) { return false; }},
        {"throws", [](std::string&) -> bool { throw std::runtime_error("no network"); }},
    };
    for (const auto& [name, detector] : cases) {
        SCOPED_TRACE(name);
        CStartWizardDlg2::SetDetector(detector);
        // A page built with no local addresses; only its detection is tested.
        CStartWizardDlg2 page({});
        // OnInitDialog and then OnShowPage, in the order the dialog calls them; the detection
        // happens when the page is shown.
        page.OnInitDialog();
        page.OnShowPage();
        EXPECT_TRUE(page.DetectedAddress().empty());
        // A detector that answers false writes a failure message, while one that throws leaves the
        // field empty; in both cases no address is kept.
        EXPECT_EQ(page.DetectionField()->text().isEmpty(), std::string(name) == "throws");
        if (std::string(name) == "fails") {
            EXPECT_EQ(page.DetectionField()->text(), "Unable to detect WAN address.");
        }
    }
    // The detector is global, so it is put back for the tests that follow.
    CStartWizardDlg2::SetDetector({});
}

TEST(GettingStartedNetwork, TheHintSaysWhetherAnAddressIsPrivate) {
    const std::pair<std::vector<const char*>, bool> cases[] = {
        {{"192.168.1.20"}, true}, {{"127.0.0.1", "10.1.2.3"}, true}, {{"172.16.0.1"}, true},
        {{"172.32.0.1"}, false},  {{"203.0.113.9"}, false},         {{}, false},
    };
    for (const auto& [texts, isPrivate] : cases) {
        std::vector<CIPAddress> addresses;
        std::string shown;
        for (const char* text : texts) {
            // Each address is parsed from its text, as the page receives them at construction.
            addresses.emplace_back(std::string(text));
            shown += std::string(text) + " ";
        }
        SCOPED_TRACE(shown);
        CStartWizardDlg2 page(addresses);
        page.OnInitDialog();
        // OnInitDialog sets the hint from the addresses the page was built with, with no detection
        // involved.
        EXPECT_EQ(page.PrivateNetworkField()->text(), isPrivate ? "You appear to be on a private network"
                                                                : "Is this machine on a private network? If so...");
    }
}

TEST_F(GettingStartedTest, CancellingAsksAboutNextTimeOnlyAtFirstUse) {
    struct CCase {
        const char* name;
        bool firstUse;
        int cancelOn;
        QMessageBox::StandardButton again;
        bool result;
        bool asked;
    };
    // Cancelled at first use with Yes, RunWizard answers false; with No it answers true; from the
    // menu nothing is asked and it answers true. The cancel pages are spread over all three pages.
    const CCase cases[] = {
        {"first use, Yes: shown again", true, 0, QMessageBox::Yes, false, true},
        {"first use, No: not again", true, 2, QMessageBox::No, true, true},
        {"from the menu: nothing asked", false, 1, QMessageBox::Yes, true, false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the prompts so that titles only hold this case's messages.
        m_prompts.messages.clear();
        m_prompts.answers["Show Getting Started Wizard next time?"] = c.again;
        CWizardRun run;
        run.cancelOn = c.cancelOn;
        EXPECT_EQ(Walk(c.firstUse, run), c.result);
        const std::vector<std::string> titles = m_prompts.Titles();
        // Checked as the last title, because the detection question comes earlier whenever the
        // network page was confirmed.
        const bool asked = !titles.empty() && titles.back() == "Show Getting Started Wizard next time?";
        EXPECT_EQ(asked, c.asked);
        if (asked) {
            EXPECT_EQ(m_prompts.messages.back().text,
                      "You have cancelled the Getting Started Wizard.\nWould you like to see it again the next "
                      "time you start Vantrell FTP Server?");
            // The question offers exactly Yes and No.
            EXPECT_EQ(m_prompts.messages.back().buttons, QMessageBox::Yes | QMessageBox::No);
        }
        // Nothing is made even when Cancel comes on the last page, after the user and network
        // pages were confirmed.
        EXPECT_FALSE(Account("Anonymous")) << "a cancelled wizard makes no account";
        EXPECT_EQ(GetSettings()->GetAllowSSL(), 0);
        // No certificate either: none is written unless the wizard finishes.
        EXPECT_FALSE(IsFile(m_home.File("certificates/server.pem")));
    }
}

TEST_F(GettingStartedTest, AnExistingAccountIsLeftAloneAndAnUntickedBoxMakesNone) {
    {
        ProfilesLock lock;
        // An account named in lower case, with a MaxLogins of 3 and one download-only root, stands
        // in the way of the default "Anonymous".
        UserProfile existing("anonymous", "", 0, 3, 1, 0);
        existing.AddDirectory("pub", "/srv/pub", AllowDownload);
        CProfiles::GetInstance().AddProfile(existing);
    }
    CWizardRun run;
    // The defaults are walked through unchanged.
    EXPECT_TRUE(Walk(true, run));
    std::optional<UserProfile> account = Account("Anonymous");
    ASSERT_TRUE(account);
    // Looking up "Anonymous" finds the lower-case account, and the wizard kept it rather than
    // adding or overwriting one.
    EXPECT_EQ(account->GetName(), "anonymous") << "the same account, names compare case aside";
    EXPECT_EQ(account->GetMaxLogins(), 3);
    ASSERT_EQ(account->GetRoots().size(), 1u);
    EXPECT_EQ(account->GetRoots()[0].Path, "/srv/pub");
    EXPECT_EQ(account->GetRoots()[0].Permissions, static_cast<uint32_t>(AllowDownload));
    // No ftproot folder is made, because no account was made.
    EXPECT_FALSE(IsFolder(m_home.File("ftproot"))) << "no folder for an account not made";

    CWizardRun none;
    none.users = [](CStartWizardDlg1& page) {
        page.NameEdit()->setText("alice");
        // Clicking unticks Create, which started ticked; with it off the other account controls
        // are disabled, and "alice" is never saved.
        page.CreateBox()->click();
        for (QWidget* control : {static_cast<QWidget*>(page.NameEdit()), static_cast<QWidget*>(page.PasswordEdit()),
                                 static_cast<QWidget*>(page.RootEdit()), static_cast<QWidget*>(page.BrowseButton()),
                                 static_cast<QWidget*>(page.AnonymousBox()),
                                 static_cast<QWidget*>(page.UploadBox())})
            EXPECT_FALSE(control->isEnabled());
    };
    none.security = [](CStartWizardDlg3& page) {
        // TLS stays off: the box is unticked.
        EXPECT_FALSE(page.EnableBox()->isChecked());
    };
    EXPECT_TRUE(Walk(false, none));
    EXPECT_FALSE(Account("alice"));
    EXPECT_EQ(GetSettings()->GetAllowSSL(), 0);
    // With the box unticked, finishing does not bring TLS up.
    EXPECT_FALSE(CBlockingSocket::IsSSLInitialized());
}

TEST_F(GettingStartedTest, AUserWithAPasswordInAChosenFolder) {
    // Writing a file inside creates shared/data, so the chosen folder exists.
    m_home.Write("shared/data/readme.txt", "hello");
    // The recorder hands this path back from the next folder dialog, which is the one Browse
    // opens.
    m_prompts.chosen.push_back(QString::fromStdString(m_home.File("shared/data")));
    CWizardRun run;
    run.users = [](CStartWizardDlg1& page) {
        // Unticking Anonymous enables the password field.
        page.AnonymousBox()->click();
        EXPECT_TRUE(page.PasswordEdit()->isEnabled());
        page.NameEdit()->setText("carol");
        page.PasswordEdit()->setText("s3cret");
        // Clicking unticks Upload, leaving download as the only permission.
        page.UploadBox()->click();
        page.BrowseButton()->click();
    };
    EXPECT_TRUE(Walk(false, run));
    // Exactly one file prompt was shown, and it was a folder picker.
    ASSERT_EQ(m_prompts.files.size(), 1u);
    EXPECT_EQ(m_prompts.files[0].kind, CFilePrompt::kFolder);
    EXPECT_EQ(m_prompts.files[0].caption, "Select the user's root directory");
    const std::optional<UserProfile> account = Account("carol");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->GetAnonymous(), 0);
    EXPECT_TRUE(account->PasswordMatches("s3cret"));
    ASSERT_EQ(account->GetRoots().size(), 1u);
    // The root is named after the last part of the chosen folder's path, as DirectoryNameOf works
    // out below.
    EXPECT_EQ(account->GetRoots()[0].Name, "data");
    EXPECT_EQ(account->GetRoots()[0].Path, m_home.File("shared/data"));
    EXPECT_EQ(account->GetRoots()[0].Permissions, static_cast<uint32_t>(AllowDownload));
}

TEST(GettingStartedUsers, TheDirectoryNameOfAChosenFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/ftp", "ftp"}, {"/srv/ftp/", "ftp"}, {"/home/ann/My Files", "My Files"}, {"/", ""}, {"//", ""},
    };
    // A trailing slash is ignored and spaces are kept; "/" and "//" name no directory at all and
    // give an empty text.
    for (const auto& [folder, name] : cases)
        EXPECT_EQ(CStartWizardDlg1::DirectoryNameOf(folder).toStdString(), name) << folder;
}

// Each wizard page and the Server Manager's Security page, rendered by the
// platform in use (offscreen, or X under xvfb-run for the test
// "console.wizard_screenshot_xvfb"), written to the build folder.
TEST_F(GettingStartedTest, ScreenshotsOfTheWizardPagesAndTheSecurityPageAreRealRenders) {
    // One name per wizard page, indexed by page number.
    const char* const names[] = {"console-wizard-user-creation", "console-wizard-network-setup",
                                 "console-wizard-security"};
    std::vector<std::function<void(COptionsDlg&)>> steps;
    for (int page = 0; page < 3; ++page) {
        // names is captured by reference; it stays alive until RunWizard returns, which is after
        // every step has run.
        steps.push_back([page, &names](COptionsDlg& open) {
            // The last page as an operator fills it in: TLS ticked.
            if (page == 2) dynamic_cast<CStartWizardDlg3*>(open.Page(2))->EnableBox()->click();
            // Every render is the same size, so screenshots are comparable.
            open.resize(760, 520);
            // The condition is never true, so events are pumped for the full 200, letting the page
            // paint before it is captured.
            ProcessUntil([] { return false; }, 200);
            SaveScreenshot(open, names[page]);
            (page < 2 ? open.OkButton() : open.CancelButton())->click();
        });
    }
    Answer(steps);
    // The last page is cancelled from the menu, so nothing is asked or made and the wizard still
    // answers true.
    EXPECT_TRUE(m_window->RunWizard(false));

    // A separate settings object, not the global one, feeds the Security page with TLS on and a
    // certificate path.
    CRegistrySettings settings;
    settings.SetAllowSSL(1);
    settings.SetServerCertificate(m_home.File("certificates/server.pem"));
    CConfigDlgSecurity security(settings, m_home.Path());
    COptionsDlg dialog(m_window.get());
    dialog.SetTitle("Server Manager");
    dialog.AddPage("Security", CConfigDlgSecurity::Icon(), &security);
    // One step for the whole dialog: its screenshot first, then the subject dialog's handler is
    // queued before Create opens that dialog, and rejecting the subject dialog writes no
    // certificate.
    Answer({[](COptionsDlg& open) {
        open.resize(760, 520);
        ProcessUntil([] { return false; }, 200);
        SaveScreenshot(open, "console-security-page");
        AnswerSubjectDialog([](CSelfSignedDlg& subject) {
            ProcessUntil([] { return false; }, 200);
            SaveScreenshot(subject, "console-self-signed-certificate");
            subject.reject();
        });
        dynamic_cast<CConfigDlgSecurity*>(open.Page(0))->CreateButton()->click();
        open.CancelButton()->click();
    }});
    // Closing with Cancel makes DoModal answer 0.
    EXPECT_EQ(dialog.DoModal(), 0);
}

}  // namespace
