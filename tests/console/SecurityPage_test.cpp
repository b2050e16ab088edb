// The Security page of the Server Manager and the certificate it makes on
// request: the page reads the settings copy and writes it back on OK only;
// a made certificate and key load into the TLS library (with and without a
// key password), an existing file is replaced only when the operator says
// so, and a failed write says so.
#include "console/SecurityPage.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "console/CertificateFlow.h"
#include "core/Settings.h"
#include "net/BlockingSocket.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// The output of a shell command (standard error included).
std::string RunCommand(const std::string& command) {
    std::string output;
    // Standard error is folded into the same pipe, so a failing command's complaint lands in the
    // text the callers search and print; if popen itself fails, nothing is read and the result
    // stays empty.
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Whether the TLS library takes `certificate` and `key` under `password` as
// the server's.
bool Loads(const std::string& certificate, const std::string& key, const std::string& password) {
    // Loading sits between two ShutdownSSL calls, so each check starts from the same library state
    // and leaves nothing loaded for the next call or test.
    CBlockingSocket::ShutdownSSL();
    // An empty password is passed as a null pointer, not as an empty string. Only a return of
    // exactly 1 counts as loaded; any other value is a refusal.
    const int loaded = CBlockingSocket::InitializeSSL(certificate.c_str(), key.c_str(),
                                                      password.empty() ? nullptr : password.c_str(), nullptr);
    CBlockingSocket::ShutdownSSL();
    return loaded == 1;
}

// One row of the page's table: the settings it starts from, what the operator does, whether OK or
// Cancel closes the dialog, and what the settings and recorded boxes hold afterwards.
struct CSettingsCase {
    const char* name;
    int allowSSL;
    // True puts the sandbox file's path into both the certificate setting and the private key
    // setting; false leaves both empty.
    bool withCertificate;
    const char* password;
    // What the operator does on the open page.
    std::function<void(CConfigDlgSecurity&, CPromptRecorder&, const std::string& certificate)> edit;
    bool ok;
    int expectAllowSSL;
    bool expectCertificate;
    const char* expectPassword;
    std::vector<std::string> expectBoxes;
};

TEST(SecurityPage, ReadsTheSettingsAndWritesThemBackOnOkOnly) {
    CSandbox folder;
    // The file holds no real certificate. These rows only need a path for the page to show, keep
    // and store.
    folder.Write("certificates/mine.pem", "a certificate");
    const std::string certificate = folder.File("certificates/mine.pem");
    const std::vector<CSettingsCase> cases = {
        {"ticking TLS without a certificate warns; choosing one fills the field", 0, false, "",
         [](CConfigDlgSecurity& page, CPromptRecorder& prompts, const std::string& chosen) {
             // Ticking the box with no certificate enables Create at once and produces the "No
             // certificate selected" box that this row expects.
             page.EnableBox()->click();
             EXPECT_TRUE(page.CreateButton()->isEnabled());
             // The path is queued before Browse is clicked, so the file prompt returns it instead
             // of opening a chooser. The row that queues nothing is the cancelled chooser, and its
             // path stays as it was.
             prompts.chosen.push_back(QString::fromStdString(chosen));
             page.BrowseButton()->click();
             ASSERT_EQ(prompts.files.size(), 1u);
             EXPECT_EQ(prompts.files[0].filters, "Certificates (*.p12 *.pem *.crt)");
             EXPECT_EQ(prompts.files[0].kind, CFilePrompt::kOpen);
         },
         true, 1, true, "", {"No certificate selected"}},
        {"ticking TLS with a certificate in place says nothing", 0, true, "",
         [](CConfigDlgSecurity& page, CPromptRecorder&, const std::string&) { page.EnableBox()->click(); }, true, 1,
         true, "", {}},
        {"unticking the password protection empties and disables the password", 1, true, "secret",
         [](CConfigDlgSecurity& page, CPromptRecorder&, const std::string&) {
             EXPECT_TRUE(page.PasswordBox()->isChecked());
             EXPECT_TRUE(page.PasswordEdit()->isEnabled());
             EXPECT_EQ(page.PasswordEdit()->text(), "secret");
             // The row expects an empty password although "secret" was stored: OK writes back the
             // cleared field.
             page.PasswordBox()->click();
             EXPECT_TRUE(page.PasswordEdit()->text().isEmpty());
             EXPECT_FALSE(page.PasswordEdit()->isEnabled());
         },
         true, 1, true, "", {}},
        {"a new key password", 1, true, "",
         [](CConfigDlgSecurity& page, CPromptRecorder&, const std::string&) {
             EXPECT_FALSE(page.PasswordBox()->isChecked());
             EXPECT_FALSE(page.PasswordEdit()->isEnabled());
             page.PasswordBox()->click();
             EXPECT_TRUE(page.PasswordEdit()->isEnabled());
             page.PasswordEdit()->setText("new secret");
         },
         true, 1, true, "new secret", {}},
        {"unticking TLS switches it off and disables the certificate controls", 1, true, "",
         [](CConfigDlgSecurity& page, CPromptRecorder&, const std::string&) {
             // Unticking switches TLS off but keeps the certificate path; this row still expects
             // it stored.
             page.EnableBox()->click();
             for (QWidget* control : {static_cast<QWidget*>(page.CertificateEdit()),
                                      static_cast<QWidget*>(page.BrowseButton()),
                                      static_cast<QWidget*>(page.PasswordBox()),
                                      static_cast<QWidget*>(page.CreateButton())})
                 EXPECT_FALSE(control->isEnabled());
         },
         true, 0, true, "", {}},
        {"Cancel after every edit changes nothing", 0, false, "",
         [](CConfigDlgSecurity& page, CPromptRecorder& prompts, const std::string& chosen) {
             // The first row's edits are repeated and the warning still appears, but Cancel leaves
             // all four settings as they started.
             page.EnableBox()->click();
             prompts.chosen.push_back(QString::fromStdString(chosen));
             page.BrowseButton()->click();
             page.PasswordBox()->click();
             page.PasswordEdit()->setText("x");
         },
         false, 0, false, "", {"No certificate selected"}},
        {"a chooser cancelled keeps the path", 1, true, "",
         [](CConfigDlgSecurity& page, CPromptRecorder&, const std::string&) { page.BrowseButton()->click(); },
         true, 1, true, "", {}},
    };
    // Each row builds fresh settings, a fresh recorder, page and dialog, so nothing shown or
    // stored by one row reaches the next.
    for (const CSettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRegistrySettings settings;
        settings.SetAllowSSL(c.allowSSL);
        settings.SetServerCertificate(c.withCertificate ? certificate : "");
        settings.SetServerPrivateKey(c.withCertificate ? certificate : "");
        settings.SetServerCertificatePassword(c.password);
        // No is the answer for any box that has no answer of its own.
        CPromptRecorder prompts{QMessageBox::No};
        CConfigDlgSecurity page(settings, folder.Path());
        COptionsDlg dialog(nullptr);
        dialog.SetTitle("Server Manager");
        dialog.AddPage("Security", CConfigDlgSecurity::Icon(), &page);
        // The callback runs once the modal dialog is open and must close it with OK or Cancel, or
        // DoModal would not return.
        Answer({[&](COptionsDlg& open) {
            EXPECT_EQ(open.windowTitle(), "Server Manager - Security");
            EXPECT_EQ(page.EnableBox()->text(), "&Enable Explicit SSL/TLS");
            EXPECT_EQ(page.EnableBox()->isChecked(), c.allowSSL != 0);
            EXPECT_EQ(page.CreateButton()->isEnabled(), c.allowSSL != 0);
            EXPECT_EQ(page.CertificateEdit()->text().toStdString(), c.withCertificate ? certificate : "");
            c.edit(page, prompts, certificate);
            (c.ok ? open.OkButton() : open.CancelButton())->click();
        }});
        EXPECT_EQ(dialog.DoModal(), c.ok ? 1 : 0);
        EXPECT_EQ(settings.GetAllowSSL(), c.expectAllowSSL);
        const std::string expectPath = c.expectCertificate ? certificate : "";
        EXPECT_EQ(settings.GetServerCertificate(), expectPath);
        // The page has a single path field, so whatever it writes goes to both settings.
        EXPECT_EQ(settings.GetServerPrivateKey(), expectPath) << "certificate and key share one file";
        EXPECT_EQ(settings.GetServerCertificatePassword(), c.expectPassword);
        EXPECT_EQ(prompts.Titles(), c.expectBoxes);
    }
}

TEST(CertificateFlow, ThePageMakesACertificateAndKeyThatLoad) {
    // The empty password covers an unencrypted key; Loads then passes no password at all.
    for (const std::string password : {"", "key secret"}) {
        SCOPED_TRACE("password '" + password + "'");
        // A new sandbox for each password keeps the second run from finding the first run's file
        // and being asked whether to overwrite it.
        CSandbox folder;
        CRegistrySettings settings;
        settings.SetAllowSSL(1);
        // The password is set before the page opens, so the key that is made is encrypted with it,
        // as the wrong-password check below shows.
        settings.SetServerCertificatePassword(password);
        CPromptRecorder prompts{QMessageBox::No};
        CConfigDlgSecurity page(settings, folder.Path());
        COptionsDlg dialog(nullptr);
        dialog.AddPage("Security", CConfigDlgSecurity::Icon(), &page);
        // The page starts with an empty path, so the certificate goes to "certificates/server.pem"
        // under the sandbox.
        const std::string expected = folder.File("certificates/server.pem");
        Answer({[&](COptionsDlg& open) {
            // The subject dialog is modal and opens inside the Create click, so its answer is
            // registered before that click.
            AnswerSubjectDialog([](CSelfSignedDlg& subject) {
                EXPECT_EQ(subject.windowTitle(), "Self-Signed Certificate Creation");
                EXPECT_EQ(subject.SubjectFields().commonName->text().toStdString(), MachineHostName());
                EXPECT_EQ(subject.SubjectFields().organization->text(), "Vantrell FTP Server");
                EXPECT_EQ(subject.SubjectFields().country->text(), "US");
                const CSubjectFields& fields = subject.SubjectFields();
                for (QLineEdit* empty : {fields.state, fields.unit, fields.email, fields.city})
                    EXPECT_TRUE(empty->text().isEmpty());
                subject.SubjectFields().commonName->setText("ftp.example.test");
                subject.SubjectFields().email->setText("ops@example.test");
                for (QPushButton* button : subject.findChildren<QPushButton*>())
                    if (button->text() == "&Generate") button->click();
            });
            // The click runs the whole flow before it returns: the subject dialog, the write and
            // the "Certificate created" box.
            page.CreateButton()->click();
            EXPECT_EQ(page.CertificateEdit()->text().toStdString(), expected) << "the default place is shown";
            open.OkButton()->click();
        }});
        ASSERT_EQ(dialog.DoModal(), 1);
        EXPECT_EQ(prompts.Titles(), std::vector<std::string>{"Certificate created"});
        ASSERT_FALSE(prompts.messages.empty());
        EXPECT_EQ(prompts.messages[0].text, "Self-signed certificate created.");
        EXPECT_EQ(settings.GetServerCertificate(), expected);
        EXPECT_EQ(settings.GetServerPrivateKey(), expected);

        EXPECT_TRUE(Loads(expected, expected, password));
        if (!password.empty()) {
            // A wrong password must be refused, which shows that the key in the file is encrypted.
            EXPECT_FALSE(Loads(expected, expected, "wrong")) << "the key is encrypted";
        }
        const std::string subject = RunCommand("openssl x509 -in '" + expected + "' -noout -subject");
        EXPECT_NE(subject.find("CN = ftp.example.test"), std::string::npos) << subject;
        EXPECT_NE(subject.find("O = Vantrell FTP Server"), std::string::npos) << subject;
        // State was left empty, so the subject must have no "ST =" entry at all rather than an
        // empty one.
        EXPECT_EQ(subject.find("ST ="), std::string::npos) << "an empty field is left out: " << subject;
        // The key is printed with the same password. Its first line of text carries the key size,
        // expected to be 2048 bits.
        const std::string key = RunCommand("openssl pkey -in '" + expected + "' -passin 'pass:" + password +
                                    "' -noout -text | head -1");
        EXPECT_NE(key.find("2048 bit"), std::string::npos) << key;
    }
}

struct COverwriteCase {
    const char* name;
    bool defaultPlace;  // the page's path empty: the default place holds the file
    QMessageBox::StandardButton answer;
    bool generate;  // the subject dialog's answer, when it is shown
    bool replaced;
};

TEST(CertificateFlow, AnExistingFileIsReplacedOnlyWhenTheOperatorSaysSo) {
    const COverwriteCase cases[] = {
        {"No keeps the old file", false, QMessageBox::No, false, false},
        {"Yes, then Cancel in the subject dialog keeps it", false, QMessageBox::Yes, false, false},
        {"Yes and Generate replace it", false, QMessageBox::Yes, true, true},
        {"the default place is asked about as well", true, QMessageBox::No, false, false},
    };
    for (const COverwriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSandbox folder;
        // In the default place the file sits at "certificates/server.pem" and the settings' path
        // stays empty; otherwise "own.pem" is the configured path.
        const std::string relative = c.defaultPlace ? "certificates/server.pem" : "own.pem";
        folder.Write(relative, "old");
        CRegistrySettings settings;
        settings.SetAllowSSL(1);
        if (!c.defaultPlace) settings.SetServerCertificate(folder.File(relative));
        CPromptRecorder prompts{QMessageBox::No};
        // Only the overwrite question gets this row's answer; every other box gets the recorder's
        // No.
        prompts.answers["WARNING: Certificate already exists"] = c.answer;
        CConfigDlgSecurity page(settings, folder.Path());
        // The page is not placed in a dialog here, so OnInitDialog is called by hand to load the
        // settings into its controls.
        page.OnInitDialog();
        bool asked = false;
        // With No the flow stops at the question and no subject dialog opens, so an answer is
        // registered only for Yes.
        if (c.answer == QMessageBox::Yes) {
            AnswerSubjectDialog([&asked, &c](CSelfSignedDlg& subject) {
                asked = true;
                if (c.generate)
                    subject.OnGenerate();
                else
                    subject.reject();
            });
        }
        // The click runs synchronously; every box and dialog it opens has been answered by the
        // time it returns.
        page.CreateButton()->click();
        ASSERT_FALSE(prompts.messages.empty());
        EXPECT_EQ(prompts.messages[0].title, "WARNING: Certificate already exists");
        EXPECT_EQ(prompts.messages[0].text,
                  "A certificate or private key already exists at the path specified. Are you sure you want to "
                  "overwrite it?");
        EXPECT_EQ(prompts.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(asked, c.answer == QMessageBox::Yes);
        if (c.replaced) {
            EXPECT_TRUE(Loads(folder.File(relative), folder.File(relative), ""));
            EXPECT_EQ(prompts.Titles().back(), "Certificate created");
        } else {
            EXPECT_EQ(folder.Read(relative), "old");
            // Neither a success box nor an error box follows a refused overwrite or a cancelled
            // subject dialog.
            EXPECT_EQ(prompts.messages.size(), 1u) << "nothing else is said";
        }
        if (c.answer == QMessageBox::Yes && !c.generate) {
            // The timer's answer has run; nothing else waits for a dialog.
            EXPECT_TRUE(asked);
        }
    }
}

TEST(CertificateFlow, AFailedWriteSaysSoAndTheSettingsKeepTheirValues) {
    CSandbox folder;
    CRegistrySettings live;
    live.SetServerCertificate("/kept.pem");
    CPromptRecorder prompts{QMessageBox::No};
    // A page path in a folder that does not exist cannot be written.
    std::string certificate = folder.File("no/such/folder/c.pem");
    std::string key = certificate;
    AnswerSubjectDialog([](CSelfSignedDlg& subject) { subject.OnGenerate(); });
    EXPECT_FALSE(CreatePageCertificate(nullptr, folder.Path(), certificate, key, ""));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "Unable to create certificate");
    EXPECT_EQ(prompts.messages[0].text, "There was an error while attempting to create the self-signed certificate.");
    EXPECT_EQ(prompts.messages[0].icon, QMessageBox::Critical);

    // The wizard's way stores nothing when it fails: a file where the
    // certificates folder should be makes the write fail.
    folder.Write("certificates", "a file, not a folder");
    prompts.messages.clear();
    EXPECT_FALSE(CreateWizardCertificate(nullptr, folder.Path(), DefaultCertificateSubject(), live));
    EXPECT_EQ(prompts.Titles(), std::vector<std::string>{"Unable to create certificate"});
    // The live settings keep their earlier path, so a failed wizard run leaves the server's
    // certificate setting untouched.
    EXPECT_EQ(live.GetServerCertificate(), "/kept.pem");
}

TEST(CertificateFlow, ACountryThatIsNotTwoLettersIsRefusedByTheLibraryAndSaysSo) {
    CSandbox folder;
    CRegistrySettings live;
    CPromptRecorder prompts{QMessageBox::No};
    CCertificateSubject subject = DefaultCertificateSubject();
    // A three-letter country is refused when the certificate is made and shows the same error box
    // as a failed write. The live path, empty before, stays empty.
    subject.country = "USA";
    EXPECT_FALSE(CreateWizardCertificate(nullptr, folder.Path(), subject, live));
    EXPECT_EQ(prompts.Titles(), std::vector<std::string>{"Unable to create certificate"});
    EXPECT_TRUE(live.GetServerCertificate().empty());
}

}  // namespace
