// The remote administration service: the request checks and pages on their
// own, and the real daemon answering a SOAP client built from the shipped
// WSDL, curl and ftplib.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "admin/AdminService.h"
#include "admin/JsonApi.h"
#include "admin/WebPages.h"
#include "core/ComMsg.h"
#include "core/Settings.h"
#include "host/ChildProcess.h"
#include "support/BadAccountNames.h"
#include "support/Sandbox.h"

namespace {

// --- credentials ---------------------------------------------------------------------

TEST(AdminCredentialsTest, OnlyTheAdminUserWithTheRightPasswordGetsIn) {
    CAdminService service;
    service.Configure("admin", Sha1Digest("s3cret"), "/nonexistent", false, true);
    struct Case {
        const char* user;
        const char* password;
        bool accepted;
    } cases[] = {
        {"admin", "s3cret", true},  {"ADMIN", "s3cret", true}, {"admin", "S3CRET", false},
        {"admin", "wrong", false},  {"root", "s3cret", false}, {nullptr, "s3cret", false},
        {"admin", nullptr, false},  {"admin", "", false},      {"", "s3cret", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(service.CredentialsMatch(c.user, c.password), c.accepted)
            << (c.user ? c.user : "(none)") << " / " << (c.password ? c.password : "(none)");
}

TEST(AdminCredentialsTest, AnUnsetPasswordRefusesEveryLogin) {
    CAdminService service;
    for (const auto& digest : {CAdminService::Digest{}, Sha1Digest("")}) {
        service.Configure("admin", digest, "/nonexistent", false, true);
        EXPECT_FALSE(service.CredentialsMatch("admin", ""));
        EXPECT_FALSE(service.CredentialsMatch("admin", "anything"));
    }
}

// X-Forwarded-* are believed only from the listed proxies, compared as
// addresses.
TEST(TrustedProxyListTest, OnlyListedAddressesAreProxies) {
    struct Case {
        const char* list;
        const char* client;
        bool trusted;
    } cases[] = {
        {"", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {" 192.0.2.1 , 127.0.0.1 ", "127.0.0.1", true},
        {"192.0.2.1,,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"::1", "127.0.0.1", false},
        {"127.0.0.0/8", "127.0.0.1", false},
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "", false},
        {"127.0.0.10", "127.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdminService::IsTrustedProxy(c.list, c.client), c.trusted) << "'" << c.list << "' / " << c.client;
}

// --- pages and paths -----------------------------------------------------------------

TEST(WebPagesTest, StaticPathsStayInsideTheWebFolder) {
    struct Case {
        const char* path;
        bool served;
        const char* file;
    } cases[] = {
        {"/styles/site.css", true, "/web/styles/site.css"},
        {"/logo.PNG", true, "/web/logo.PNG"},
        {"/../secret.html", false, ""},
        {"/styles/../../etc/passwd.html", false, ""},
        {"/..", false, ""},
        {"/a/..\\..\\x.html", false, ""},
        {"/", false, ""},
        {"/..hidden.html", true, "/web/..hidden.html"},
    };
    for (const Case& c : cases) {
        std::string file;
        EXPECT_EQ(webpages::ResolveStaticPath("/web", c.path, file), c.served) << c.path;
        if (c.served) {
            EXPECT_EQ(file, c.file) << c.path;
        }
    }
}

TEST(WebPagesTest, QueriesAreDecodedAndIdsCollected) {
    const auto query = webpages::ParseQuery("ID=5&ID=7&Submit=Terminate+Connection&User=a%26b&User=c%3Cd&=x&y=&z");
    EXPECT_EQ(query.ids, (std::vector<std::string>{"5", "7"}));
    EXPECT_EQ(query.Get("Submit"), "Terminate Connection");
    EXPECT_EQ(query.Get("User"), "c<d") << "the last value wins";
    EXPECT_EQ(query.Get("y"), "");
    EXPECT_EQ(query.fields.count("z"), 0u);
    EXPECT_EQ(webpages::UrlDecode("100%"), "100%") << "a broken escape stays as it is";
}

TEST(WebPagesTest, TemplatesFillOnlyTextPlaceholders) {
    EXPECT_EQ(webpages::FillTemplate("a=%s b=%s 50%% %d %n", {"1", "2"}), "a=1 b=2 50% %d %n");
    EXPECT_EQ(webpages::FillTemplate("%s|%s|%s", {"x"}), "x||");
}

// A controller with an account list of its own; account operations are
// recorded in `calls`.
class CFakeController : public CServerImpl {
public:
    int started = 1;
    std::vector<CConnectedUser> connections;
    std::vector<UserProfile> accounts;
    std::vector<int32_t> terminated;
    std::vector<std::string> calls;

    UserProfile* Find(const std::string& name) {
        for (UserProfile& p : accounts)
            if (accounts::NamesEqual(p.GetName(), name)) return &p;
        return nullptr;
    }

    int IsServerStarted() override { return started; }
    std::string GetProgramDirectory() override { return ""; }
    std::string GetHostName() override { return ""; }
    int64_t GetStatistic(int) const override { return 0; }
    void Cleanup() override {}
    int StartServer() override { return 1; }
    void StopServer() override {}
    void InitializeInterface(int32_t) override {}
    void CleanupInterface(int32_t) override {}
    void DisconnectInterfaceConnections(int32_t) override {}
    void DisconnectConnection(int32_t) override {}
    void SaveProfiles() override {}
    void SaveBlockList() override {}
    void LoadProfiles() override {}
    void LoadBlockList() override {}
    void SaveProfileAndBlockList() override {}
    void LoadProfileAndBlockList() override {}
    int AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins, int simple,
                int disabled) override {
        calls.push_back("AddUser " + name + " " + password + " " + std::to_string(anonymous) + " " +
                        std::to_string(maxLogins) + " " + std::to_string(simple) + " " + std::to_string(disabled));
        if (UserProfile* p = Find(name)) *p = UserProfile(name, password, anonymous, maxLogins, simple, disabled);
        else accounts.emplace_back(name, password, anonymous, maxLogins, simple, disabled);
        return 1;
    }
    int DeleteUser(const std::string& name) override {
        calls.push_back("DeleteUser " + name);
        std::erase_if(accounts, [&](const UserProfile& p) { return accounts::NamesEqual(p.GetName(), name); });
        return 1;
    }
    int AddRoot(const std::string& user, const std::string& name, const std::string& path,
                uint32_t permissions) override {
        calls.push_back("AddRoot " + user + " " + name + " " + path + " " + std::to_string(permissions));
        UserProfile* p = Find(user);
        if (p) p->AddDirectory(name, path, permissions);
        return p ? 1 : 0;
    }
    int DeleteRoot(const std::string& user, const std::string& name) override {
        calls.push_back("DeleteRoot " + user + " " + name);
        UserProfile* p = Find(user);
        if (p) p->RemoveDirectory(name);
        return p ? 1 : 0;
    }
    int GetUserList(std::vector<std::string>& out) override {
        for (const UserProfile& p : accounts) out.push_back(p.GetName());
        return 1;
    }
    int GetConnectedUserList(std::vector<CConnectedUser>& out) override {
        out = connections;
        return 1;
    }
    int GetUserInformation(const std::string& name, UserProfile& out) override {
        const UserProfile* p = Find(name);
        if (p) out = *p;
        return p ? 1 : 0;
    }
    int TerminateConnection(int32_t id) override {
        terminated.push_back(id);
        return 1;
    }
    int ChangePassword(const std::string&, const std::string&, const std::string&) override { return 0; }
    int RenameUser(const std::string&, const std::string&) override { return 0; }

    // Interfaces: the list it serves, changed by ApplyInterface and
    // DeleteInterface, which are recorded in `calls`; the settings changes it
    // was told of, and the restarts asked for.
    std::vector<CInterfaceState> interfaces;
    std::vector<std::string> applied;
    int restarts = 0;
    int32_t nextInterfaceId = 100;

    static std::string Described(const CInterfaceMsg& record) {
        return record.address.GetText() + " id " + std::to_string(record.interfaceId) + " port " +
               std::to_string(record.listenPort) + " limit " + std::to_string(record.connectionLimit) + " user " +
               std::to_string(record.userSpecified) + " active " + std::to_string(record.active) + " secure " +
               std::to_string(record.requiresSecureControl);
    }
    std::vector<CInterfaceState> GetInterfaceStates() override { return interfaces; }
    bool ApplyInterface(const CInterfaceMsg& record) override {
        calls.push_back("ApplyInterface " + Described(record));
        for (CInterfaceState& state : interfaces) {
            if (record.interfaceId == -1 || state.record.interfaceId != record.interfaceId) continue;
            state.record = record;
            return true;
        }
        CInterfaceState added;
        added.record = record;
        added.record.interfaceId = nextInterfaceId++;
        added.port = static_cast<unsigned>(record.listenPort);
        interfaces.push_back(added);
        return true;
    }
    bool DeleteInterface(const CInterfaceMsg& record) override {
        calls.push_back("DeleteInterface " + record.address.GetText());
        std::erase_if(interfaces, [&](const CInterfaceState& s) { return s.record.interfaceId == record.interfaceId; });
        return true;
    }
    void ApplyChangedSettings(const CSettings& before, const CSettings& after) override {
        applied.push_back("UseOptimizedSendFile " + std::to_string(before.GetUseOptimizedSendFile()) + "->" +
                          std::to_string(after.GetUseOptimizedSendFile()) + " ConnectionLimit " +
                          std::to_string(before.GetConnectionLimit()) + "->" +
                          std::to_string(after.GetConnectionLimit()));
    }
    void RestartServer() override { ++restarts; }
};

// An interface the fake controller serves; port 0: not listening.
CInterfaceState FakeInterface(int32_t id, const char* address, bool userSpecified, unsigned port) {
    CInterfaceState state;
    state.record.interfaceId = id;
    state.record.address = CIPAddress(address);
    state.record.userSpecified = userSpecified ? 1 : 0;
    state.record.listenPort = static_cast<int32_t>(port == 0 ? 21 : port);
    state.record.connectionLimit = 700;
    state.record.active = port != 0 ? 1 : 0;
    state.record.currentConnections = static_cast<int32_t>(id);
    state.port = port;
    return state;
}

class WebPagesPageTest : public ::testing::Test {
protected:
    WebPagesPageTest() {
        m_web.Write("index.begin.template", "<HEAD>");
        m_web.Write("index.end.template", "<FOOT>");
        m_web.Write("usermanager.createuser.template", "[%s|%s|%s|%s|%s|%s|%s]");
    }
    CSandbox m_web;
    CFakeController m_server;
};

TEST_F(WebPagesPageTest, IndexPageListsConnectionsEscapedWithAlternatingRows) {
    m_server.connections = {{5, "<b>eve</b>", 0, "127.0.0.1"}, {6, "bob", 1, "10.0.0.2"}, {7, "", 0, "::1"}};
    const std::string page = webpages::BuildIndexPage(m_server, m_web.Path());
    EXPECT_EQ(page.rfind("<HEAD>", 0), 0u);
    EXPECT_NE(page.find("<span style='color=green'>Online</span>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td><input type='checkbox' name='ID' value='5'></td><td>5</td><td>0</td>"
                        "<td>&lt;b&gt;eve&lt;/b&gt;</td><td>127.0.0.1</td></tr>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr><td bgcolor = '#FFFFE6'><input type='checkbox' name='ID' value='6'>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td><input type='checkbox' name='ID' value='7'>"), std::string::npos);
    EXPECT_EQ(page.find("<b>eve"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 6), "<FOOT>");
}

TEST_F(WebPagesPageTest, StoppedServerShowsOfflineAndNoTable) {
    m_server.started = 0;
    const std::string page = webpages::BuildIndexPage(m_server, m_web.Path());
    EXPECT_NE(page.find("<br>Vantrell FTP Server is <span style='color=red'>Offline</span>.<br><br><br>"),
              std::string::npos);
    EXPECT_EQ(page.find("<form action='/connection'>"), std::string::npos);
    const std::string manager = webpages::BuildUserManagerPage(m_server, m_web.Path(), "");
    EXPECT_NE(manager.find("<p><br>Vantrell FTP Server is <span style='color=red'>Offline</span>.<br><br><br></p>"),
              std::string::npos);
}

TEST_F(WebPagesPageTest, ConnectionActionTerminatesTheCheckedIdsOnly) {
    webpages::HandleConnectionAction(m_server, "ID=5&ID=7&Submit=Terminate+Connection");
    EXPECT_EQ(m_server.terminated, (std::vector<int32_t>{5, 7}));
    webpages::HandleConnectionAction(m_server, "ID=9&Submit=Other");
    EXPECT_EQ(m_server.terminated.size(), 2u);
}

TEST_F(WebPagesPageTest, UserManagerShowsTheAccountWithMarksAndEscapedValues) {
    m_server.accounts = {UserProfile("alice", "pw", 0, -1, 1, 0), UserProfile("x'><script>", "", 0, -1, 0, 0)};
    m_server.accounts[0].AddDirectory("pub<1>", "/srv/p&q", 0x81);
    const std::string page =
        webpages::BuildUserManagerPage(m_server, m_web.Path(), "User=alice&Submit=Get+User");
    EXPECT_NE(page.find("<option value='alice'>alice</option>"), std::string::npos);
    EXPECT_NE(page.find("<option value='x&#39;&gt;&lt;script&gt;'>"), std::string::npos) << page;
    EXPECT_NE(page.find("Currently selected user: <b>alice</b>"), std::string::npos);
    EXPECT_NE(page.find("<td>D    H</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>/srv/p&amp;q</td>"), std::string::npos);
    EXPECT_NE(page.find("[alice||||CHECKED||<tr>"), std::string::npos) << page;

    const std::string hostile = webpages::BuildUserManagerPage(m_server, m_web.Path(), "User=%3Cimg%3E");
    EXPECT_NE(hostile.find("<b>&lt;img&gt;</b>"), std::string::npos);
    EXPECT_NE(hostile.find("[||||||]"), std::string::npos) << "the empty form";
}

TEST(WebPagesTest, ChangesAreAcceptedOnlyFromTheServicesOwnPages) {
    struct Case {
        webpages::CRequestOrigin request;  // host, origin, referer, fetch site, forwarded host and proto
        bool secure;
        bool accepted;
    } cases[] = {
        {{"127.0.0.1:8080", "", "", "", "", ""}, false, true},  // a program: no browser headers
        {{"127.0.0.1:8080", "http://127.0.0.1:8080", "", "same-origin", "", ""}, false, true},
        {{"admin.example", "http://ADMIN.example:80", "", "", "", ""}, false, true},
        {{"admin.example:443", "https://admin.example", "", "", "", ""}, true, true},
        {{"127.0.0.1:8080", "", "http://127.0.0.1:8080/usermanager?", "", "", ""}, false, true},
        {{"127.0.0.1:8080", "", "", "none", "", ""}, false, true},  // typed into the address bar
        {{"127.0.0.1:8080", "http://evil.example", "", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "http://127.0.0.1:9090", "", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "https://127.0.0.1:8080", "", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "null", "", "", "", ""}, false, false},
        {{"", "http://127.0.0.1:8080", "", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "", "http://evil.example/x?http://127.0.0.1:8080/", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "", "http://127.0.0.1:8080@evil.example/", "", "", ""}, false, false},
        {{"127.0.0.1:8080", "", "", "cross-site", "", ""}, false, false},
        {{"127.0.0.1:8080", "http://127.0.0.1:8080", "", "same-site", "", ""}, false, false},
        // Behind a proxy that terminates TLS and names the public site.
        {{"127.0.0.1:10000", "https://admin.example", "", "same-origin", "admin.example", "https"}, false, true},
        {{"127.0.0.1:10000", "https://admin.example", "", "", "admin.example, 10.0.0.1", "https,http"}, false, true},
        {{"127.0.0.1:10000", "http://admin.example", "", "", "admin.example", "https"}, false, false},
        {{"127.0.0.1:10000", "https://evil.example", "", "", "admin.example", "https"}, false, false},
        {{"127.0.0.1:10000", "https://admin.example", "", "", "", ""}, false, false},  // no proxy headers
    };
    for (const Case& c : cases)
        EXPECT_EQ(webpages::IsSameOriginRequest(c.request, c.secure), c.accepted)
            << "host " << c.request.host << ", origin " << c.request.origin << ", referer " << c.request.referer
            << ", site " << c.request.fetchSite;
}

TEST_F(WebPagesPageTest, AccountFormActsThroughTheControllerWithClearMessages) {
    struct Case {
        std::string form;
        bool succeeded;
        const char* message;  // a part of it
        const char* call;     // the account operation made, "" for none
    } cases[] = {
        {"User=bob&Pass=pw&PassConfirm=pw&SimpleDir=on&Submit=Create+User", true, "Account 'bob' created.",
         "AddUser bob pw 0 -1 1 0"},
        {"User=guest&Anon=on&Enable=on&Submit=Create+User", true, "created", "AddUser guest  1 -1 0 1"},
        {"User=bob&Pass=pw&PassConfirm=pW&Submit=Create+User", false, "confirmation do not match", ""},
        {"Pass=pw&PassConfirm=pw&Submit=Create+User", false, "Enter a user name.", ""},
        {"User=bob&Submit=Create+User", false, "Enter a password", ""},
        {"User=ALICE&Pass=pw&PassConfirm=pw&Submit=Create+User", false, "'alice' already exists", ""},
        {"User=" + std::string(128, 'a') + "&Pass=p&PassConfirm=p&Submit=Create+User", false, "at most 127 bytes",
         ""},
        {"User=alice&Submit=Delete+User", true, "Account 'alice' deleted.", "DeleteUser alice"},
        {"User=ghost&Submit=Delete+User", false, "no account named 'ghost'", ""},
        {"User=alice&RootName=up&RootPath=%2Fsrv%2Fup&PermUpload=on&PermDelete=on&Submit=Add+Root", true,
         "Directory 'up' added to 'alice'. The folder does not exist", "AddRoot alice up /srv/up 10"},
        {"User=alice&RootName=PUB&RootPath=%2Ftmp&PermDownload=on&PermShowHidden=on&Submit=Add+Root", true,
         "Directory 'PUB' of 'alice' now shows '/tmp'.", "AddRoot alice PUB /tmp 129"},
        {"User=alice&RootName=..&RootPath=%2Ftmp&Submit=Add+Root", false, "cannot contain", ""},
        {"User=alice&RootName=a%2Fb&RootPath=%2Ftmp&Submit=Add+Root", false, "cannot contain", ""},
        {"User=alice&RootName=a%5Cb&RootPath=%2Ftmp&Submit=Add+Root", false, "cannot contain", ""},
        {"User=alice&RootName=x&RootPath=srv&Submit=Add+Root", false, "starting with '/'", ""},
        {"User=alice&RootName=x&Submit=Add+Root", false, "Enter the directory's name", ""},
        {"User=ghost&RootName=x&RootPath=%2Ftmp&Submit=Add+Root", false, "no account named 'ghost'", ""},
        {"User=alice&DeleteRootCheck=pub&DeleteRootCheck=nope&Submit=Delete+Root", true,
         "Deleted from 'alice': 'pub'.", "DeleteRoot alice pub"},
        {"User=alice&Submit=Delete+Root", false, "Check the directories", ""},
        {"User=alice&DeleteRootCheck=nope&Submit=Delete+Root", false, "None of the checked", ""},
        {"User=alice&Submit=Rename", false, "Unknown action", ""},
    };
    for (const Case& c : cases) {
        m_server.accounts = {UserProfile("alice", "old", 0, 5, 0, 0)};
        m_server.accounts[0].AddDirectory("pub", "/srv/pub", 0x01);
        m_server.calls.clear();
        const auto result = webpages::HandleAccountForm(m_server, webpages::ParseQuery(c.form));
        EXPECT_EQ(result.succeeded, c.succeeded) << c.form << ": " << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << c.form << ": " << result.message;
        EXPECT_EQ(m_server.calls, std::string(c.call).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{c.call})
            << c.form;
        if (!c.succeeded) {
            ASSERT_NE(m_server.Find("alice"), nullptr) << c.form;
            EXPECT_EQ(m_server.Find("alice")->GetRoots().size(), 1u) << c.form << ": alice keeps her directory";
        }
    }

    m_server.started = 0;
    m_server.calls.clear();
    const auto offline = webpages::HandleAccountForm(m_server, webpages::ParseQuery("User=zed&Pass=a&PassConfirm=a&Submit=Create+User"));
    EXPECT_FALSE(offline.succeeded);
    EXPECT_TRUE(m_server.calls.empty()) << "nothing changes while the server is offline";
}

// Every byte of `text` percent-encoded, as a form field's value.
std::string FormEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
    }
    return encoded;
}

// The same names vantrellctl and remote administration refuse.
TEST_F(WebPagesPageTest, AccountFormRefusesBadNames) {
    for (const BadAccountName& bad : BadAccountNames()) {
        m_server.accounts = {UserProfile("alice", "old", 0, 5, 0, 0)};
        m_server.calls.clear();
        const auto created = webpages::HandleAccountForm(
            m_server, webpages::ParseQuery("User=" + FormEncode(bad.name) +
                                           "&Pass=p&PassConfirm=p&Submit=Create+User"));
        EXPECT_FALSE(created.succeeded) << bad.label;
        EXPECT_TRUE(created.message.find("control characters") != std::string::npos ||
                    created.message.find("at most 127 bytes") != std::string::npos)
            << bad.label << ": " << created.message;
        EXPECT_TRUE(m_server.calls.empty()) << bad.label;
        if (bad.name.size() > 127) continue;  // long enough for a user, not for a directory name
        const auto root = webpages::HandleAccountForm(
            m_server, webpages::ParseQuery("User=alice&RootName=" + FormEncode(bad.name) +
                                           "&RootPath=%2Fsrv&Submit=Add+Root"));
        EXPECT_FALSE(root.succeeded) << bad.label;
        EXPECT_NE(root.message.find("control characters"), std::string::npos) << bad.label << ": " << root.message;
        EXPECT_TRUE(m_server.calls.empty()) << bad.label;
    }
}

TEST_F(WebPagesPageTest, AccountFormPageShowsTheOutcomeEscapedAndNeverEchoesPasswords) {
    m_server.accounts = {UserProfile("alice", "pw", 0, -1, 0, 1)};
    m_server.accounts[0].AddDirectory("pub", "/srv/pub", 0x03);

    const auto refused = webpages::ParseQuery("User=%3Cb%3Ex&Pass=Secret-1&PassConfirm=Secret-2&Anon=on&Submit=Create+User");
    std::string page =
        webpages::BuildAccountFormPage(m_server, m_web.Path(), refused, webpages::HandleAccountForm(m_server, refused));
    EXPECT_NE(page.find("<p class='notice error'>The password and its confirmation do not match"), std::string::npos)
        << page;
    EXPECT_NE(page.find("[&lt;b&gt;x|||CHECKED|||]"), std::string::npos) << "the form as sent, for another try: " << page;
    EXPECT_EQ(page.find("Secret-"), std::string::npos) << "passwords are never sent back";
    EXPECT_EQ(page.find("<b>x"), std::string::npos);

    const auto added = webpages::ParseQuery("User=alice&RootName=%3Ci%3E&RootPath=%2Fsrv%2Fa%26b&PermDownload=on&Submit=Add+Root");
    page = webpages::BuildAccountFormPage(m_server, m_web.Path(), added, webpages::HandleAccountForm(m_server, added));
    EXPECT_NE(page.find("<p class='notice done'>Directory &#39;&lt;i&gt;&#39; added to &#39;alice&#39;."),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("[alice|||||CHECKED|<tr>"), std::string::npos) << "the account as it is now: " << page;
    EXPECT_NE(page.find("<td>/srv/a&amp;b</td><td>D     </td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>DU    </td>"), std::string::npos) << "the existing directory stays";

    const auto deleted = webpages::ParseQuery("User=alice&Submit=Delete+User");
    page = webpages::BuildAccountFormPage(m_server, m_web.Path(), deleted, webpages::HandleAccountForm(m_server, deleted));
    EXPECT_NE(page.find("[||||||]"), std::string::npos) << "the empty form after a deletion: " << page;
    EXPECT_EQ(page.find("<option value='alice'>"), std::string::npos);
}

// --- the daemon ----------------------------------------------------------------------

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// --- the JSON API ----------------------------------------------------------------------

class JsonApiTest : public ::testing::Test {
protected:
    JsonApiTest() { m_web.Write("openapi.json", "{\"openapi\":\"3.0.3\"}"); }

    jsonapi::CReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                         bool sameOrigin = true) {
        jsonapi::CJsonApi api(m_server, m_settings, m_web.Path(), [this] { ++m_saves; }, m_log);
        jsonapi::CRequest request;
        request.method = method;
        const size_t question = path.find('?');
        request.path = path.substr(0, question);
        if (question != std::string::npos) request.query = path.substr(question + 1);
        request.body = body;
        request.sameOrigin = sameOrigin;
        return api.Handle(request);
    }
    static nlohmann::json Json(const jsonapi::CReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

    CSandbox m_web;
    CFakeController m_server;
    CSettings m_settings;
    jsonapi::CLogRing m_log;
    int m_saves = 0;
};

TEST_F(JsonApiTest, SettingChangesAreCheckedAgainstTheTableAndABadOneChangesNothing) {
    struct Case {
        const char* body;
        int status;
        const char* error;  // part of the refusal; "" when accepted
    } cases[] = {
        {R"({"Timeout": 300})", 200, ""},
        {R"({"timeout": 301})", 200, ""},  // names as the store compares them
        {R"({"RcvBuffers": 16, "SndBuffers": 65536})", 200, ""},
        {R"({"DontUseExternalIPForLocal": false})", 200, ""},
        {R"({"PASVAddress": "192.0.2.7"})", 200, ""},
        {R"({"PASVAddress": ""})", 200, ""},
        {R"({"WelcomeMsg": "220 Hello\r\n"})", 200, ""},
        {R"({"SOAPPassword": "n3w-secret"})", 200, ""},
        {R"({"NoSuchSetting": 1})", 400, "Unknown setting 'NoSuchSetting'"},
        {R"({"RcvBuffers": 15})", 400, "RcvBuffers must be from 16 to 65536"},
        {R"({"RcvBuffers": 65537})", 400, "RcvBuffers must be from 16 to 65536"},
        {R"({"Timeout": 2147483648})", 400, "Timeout must be from"},
        {R"({"Timeout": "300"})", 400, "Timeout takes a whole number"},
        {R"({"Timeout": 3.5})", 400, "Timeout takes a whole number"},
        {R"({"Timeout": true})", 400, "Timeout takes a whole number"},
        {R"({"DontUseExternalIPForLocal": 2})", 400, "takes true or false"},
        {R"({"DontUseExternalIPForLocal": "yes"})", 400, "takes true or false"},
        {R"({"PASVAddress": "not-an-address"})", 400, "is not an IP address"},
        {R"({"PASVAddress": 7})", 400, "takes an IP address"},
        {R"({"WelcomeMsg": 7})", 400, "takes a text"},
        {R"({"WelcomeMsg": "a\u0000b"})", 400, "NUL"},
        {R"({"SOAPPassword": ""})", 400, "cannot be empty"},
        // One bad value refuses the whole request, the good ones with it.
        {R"({"Timeout": 999, "RcvBuffers": 1})", 400, "RcvBuffers must be from"},
        {R"({})", 400, "at least one setting"},
        {R"([1, 2])", 400, "must be a JSON object"},
        {R"({"Timeout": )", 400, "not valid JSON"},
        {"", 400, "not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const CSettings before = m_settings;
        const int saves = m_saves;
        const jsonapi::CReply reply = Call("PUT", "/api/v1/settings", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const nlohmann::json answer = Json(reply);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(m_saves, saves + 1) << "an accepted change is saved";
            EXPECT_TRUE(answer.contains("settings"));
        } else {
            EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << reply.body;
            EXPECT_EQ(m_saves, saves) << "a refused change saves nothing";
            EXPECT_EQ(m_settings.GetTimeout(), before.GetTimeout());
            EXPECT_EQ(m_settings.GetRcvBuffers(), before.GetRcvBuffers());
            EXPECT_EQ(m_settings.GetSOAPPassword(), before.GetSOAPPassword());
        }
    }
    EXPECT_EQ(m_settings.GetTimeout(), 301);
    EXPECT_EQ(m_settings.GetRcvBuffers(), 16);
    EXPECT_FALSE(m_settings.GetDontUseExternalIPForLocal());
    EXPECT_EQ(m_settings.GetWelcomeMsg(), "220 Hello\r\n");
    EXPECT_EQ(m_settings.GetSOAPPassword(), Sha1Digest("n3w-secret"));
}

TEST_F(JsonApiTest, SettingsListShowsTypesAndBoundsButNoSecret) {
    m_settings.SetServerCertificatePassword("key-secret");
    m_settings.SetSOAPPassword(Sha1Digest("admin-secret"));
    const jsonapi::CReply reply = Call("GET", "/api/v1/settings");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("key-secret"), std::string::npos);
    std::map<std::string, nlohmann::json> rows;
    const nlohmann::json answer = Json(reply);
    for (const nlohmann::json& row : answer["settings"]) rows[row["name"].get<std::string>()] = row;
    ASSERT_TRUE(rows.count("RcvBuffers"));
    EXPECT_EQ(rows["RcvBuffers"]["type"], "number");
    EXPECT_EQ(rows["RcvBuffers"]["min"], 16);
    EXPECT_EQ(rows["RcvBuffers"]["max"], 65536);
    EXPECT_EQ(rows["PASVAddress"]["key"], "Default");
    EXPECT_EQ(rows["PASVAddress"]["type"], "address");
    for (const char* secret : {"SOAPPassword", "ServerCertificatePassword"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(rows[secret].contains("value"));
        EXPECT_EQ(rows[secret]["set"], true);
    }
}

TEST_F(JsonApiTest, ChangesFromAnotherSiteAreRefusedAndReadingIsNot) {
    m_server.connections = {{7, "alice", 0, "192.0.2.9"}};
    m_server.AddUser("alice", "pw", 0, -1, 0, 0);
    m_server.calls.clear();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"PUT", "/api/v1/settings", R"({"Timeout": 5})"},
        {"DELETE", "/api/v1/connections/7", ""},
        {"POST", "/api/v1/accounts", R"({"name": "mallory", "password": "x"})"},
        {"DELETE", "/api/v1/accounts/alice", ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "r", "path": "/srv", "permissions": "D"})"},
        {"POST", "/api/v1/server/stop", ""},
        {"PUT", "/api/v1/nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const jsonapi::CReply reply = Call(c.method, c.path, c.body, false);
        EXPECT_EQ(reply.status, 403);
        EXPECT_FALSE(reply.stopServer);
        EXPECT_TRUE(Json(reply).contains("error"));
    }
    EXPECT_TRUE(m_server.calls.empty());
    EXPECT_TRUE(m_server.terminated.empty());
    EXPECT_EQ(m_saves, 0);
    EXPECT_EQ(Call("GET", "/api/v1/connections", "", false).status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/accounts", "", false).status, 200);
}

TEST_F(JsonApiTest, RoutesMethodsAndConnections) {
    m_server.connections = {{7, "alice", 0, "192.0.2.9"}, {8, "<b>", 1, "2001:db8::1"}};
    struct Case {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/api/v1/status", 200},
        {"GET", "/api/v1/openapi.json", 200},
        {"GET", "/api/v1/connections", 200},
        {"GET", "/api/v1/", 404},
        {"GET", "/api/v1/nothing", 404},
        {"GET", "/api/v1/connections/7/more", 404},
        {"POST", "/api/v1/status", 405},
        {"PATCH", "/api/v1/settings", 405},
        {"GET", "/api/v1/server/stop", 405},
        {"DELETE", "/api/v1/connections", 405},
        {"DELETE", "/api/v1/connections/x7", 400},
        {"DELETE", "/api/v1/connections/99999999999", 400},
        {"DELETE", "/api/v1/connections/9", 404},
        {"DELETE", "/api/v1/connections/7", 200},
        {"GET", "/api/v1/log?after=-1", 400},
        {"GET", "/api/v1/log?after=x", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const jsonapi::CReply reply = Call(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(Json(reply).is_object()) << reply.body;
    }
    EXPECT_EQ(m_server.terminated, std::vector<int32_t>{7});
    const nlohmann::json list = Json(Call("GET", "/api/v1/connections"))["connections"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["user"], "<b>");
    EXPECT_EQ(list[1]["address"], "2001:db8::1");
    const nlohmann::json status = Json(Call("GET", "/api/v1/status"));
    EXPECT_EQ(status["state"], "online");
    EXPECT_EQ(status["connections"], 2);
    const jsonapi::CReply stop = Call("POST", "/api/v1/server/stop");
    EXPECT_EQ(stop.status, 202);
    EXPECT_TRUE(stop.stopServer);
}

// What a connection reads with its activity: times in UTC ISO 8601, the
// transfer's direction by name, a total only where one is known, the
// protection of each connection; one connection by its number.
TEST_F(JsonApiTest, ConnectionsCarryTheirCommandAndTransfer) {
    auto transfer = [](TransferDirection direction, uint64_t done, bool known, uint64_t total, bool secure,
                       bool compressed) {
        CTransferActivity t;
        t.direction = direction;
        t.file = "/pub/a \"b\".bin";
        t.bytesDone = done;
        t.totalKnown = known;
        t.bytesTotal = total;
        t.rate = 65536;
        t.secure = secure;
        t.compressed = compressed;
        t.started = 1797210000;  // 2026-12-14T01:00:00Z
        return t;
    };
    struct Case {
        const char* name;
        std::optional<CTransferActivity> transfer;
        bool secureControl;
        const char* expected;  // the "transfer" member
    } cases[] = {
        {"idle", std::nullopt, false, "null"},
        {"download after REST", transfer(TransferDirection::Download, 1500, true, 4000, false, false), false,
         R"({"file": "/pub/a \"b\".bin", "direction": "download", "bytesDone": 1500, "bytesTotal": 4000,
             "rate": 65536, "protection": "plain", "modeZ": false, "started": "2026-12-14T01:00:00Z"})"},
        {"upload over TLS", transfer(TransferDirection::Upload, 700, false, 0, true, false), true,
         R"({"file": "/pub/a \"b\".bin", "direction": "upload", "bytesDone": 700, "bytesTotal": null,
             "rate": 65536, "protection": "TLS", "modeZ": false, "started": "2026-12-14T01:00:00Z"})"},
        {"listing under MODE Z", transfer(TransferDirection::Listing, 90, false, 0, false, true), false,
         R"({"file": "/pub/a \"b\".bin", "direction": "listing", "bytesDone": 90, "bytesTotal": null,
             "rate": 65536, "protection": "plain", "modeZ": true, "started": "2026-12-14T01:00:00Z"})"},
    };
    m_server.connections.clear();
    int32_t id = 10;
    for (const Case& c : cases) {
        CConnectedUser user;
        user.connectionId = id++;
        user.userName = c.name;
        user.interfaceId = 1;
        user.clientAddress = "192.0.2.1";
        user.activity.connectedSince = 1797209999;  // 2026-12-14T00:59:59Z
        user.activity.command = "PASS ***********";
        user.activity.secureControl = c.secureControl;
        user.activity.transfer = c.transfer;
        m_server.connections.push_back(user);
    }
    const nlohmann::json list = Json(Call("GET", "/api/v1/connections"))["connections"];
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list[i]["user"], c.name);
        EXPECT_EQ(list[i]["connectedSince"], "2026-12-14T00:59:59Z");
        EXPECT_EQ(list[i]["command"], "PASS ***********");
        EXPECT_EQ(list[i]["protection"], c.secureControl ? "TLS" : "plain");
        EXPECT_EQ(list[i]["transfer"], nlohmann::json::parse(c.expected));
        // One connection by its number reads the same.
        const jsonapi::CReply one = Call("GET", "/api/v1/connections/" + std::to_string(10 + i));
        ASSERT_EQ(one.status, 200) << one.body;
        EXPECT_EQ(Json(one), list[i]);
    }
    EXPECT_EQ(Call("GET", "/api/v1/connections/99").status, 404);
    EXPECT_EQ(Call("GET", "/api/v1/connections/x").status, 400);
    EXPECT_EQ(Call("PUT", "/api/v1/connections/10").status, 405);
    EXPECT_TRUE(m_server.terminated.empty()) << "reading ends nothing";
}

TEST_F(JsonApiTest, AccountsFollowTheAccountRulesAndNeverShowPasswords) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* call;  // the controller call it makes; "" for none
    } cases[] = {
        {"POST", "/api/v1/accounts", R"({"name": "alice", "password": "Pw-alice-1"})", 201,
         "AddUser alice Pw-alice-1 0 -1 0 0"},
        {"POST", "/api/v1/accounts", R"({"name": "ALICE", "password": "x"})", 409, ""},
        {"POST", "/api/v1/accounts", R"({"name": "anon", "anonymous": true, "maxLogins": 3, "disabled": true})", 201,
         "AddUser anon  1 3 0 1"},
        {"POST", "/api/v1/accounts", R"({"name": "bob"})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "", "password": "x"})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "a\u0001b", "password": "x"})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "bob", "password": 5})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "bob", "password": "x", "anonymous": "no"})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "bob", "password": "x", "maxLogins": -2})", 400, ""},
        {"POST", "/api/v1/accounts", R"({"name": "bob", "password": "x", "admin": true})", 400, ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "home", "path": "/srv/a", "permissions": "DUc"})", 201,
         "AddRoot alice home /srv/a 19"},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "ro", "path": "/srv/r"})", 201,
         "AddRoot alice ro /srv/r 0"},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "x", "path": "/srv", "permissions": "DZ"})", 400, ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "x", "path": "srv"})", 400, ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "..", "path": "/srv"})", 400, ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "a/b", "path": "/srv"})", 400, ""},
        {"POST", "/api/v1/accounts/alice/roots", R"({"name": "x"})", 400, ""},
        {"POST", "/api/v1/accounts/nobody/roots", R"({"name": "x", "path": "/srv"})", 404, ""},
        {"DELETE", "/api/v1/accounts/alice/roots/none", "", 404, ""},
        {"DELETE", "/api/v1/accounts/alice/roots/ro", "", 200, "DeleteRoot alice ro"},
        {"GET", "/api/v1/accounts/nobody", "", 404, ""},
        {"DELETE", "/api/v1/accounts/nobody", "", 404, ""},
        {"DELETE", "/api/v1/accounts/anon", "", 200, "DeleteUser anon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        m_server.calls.clear();
        const jsonapi::CReply reply = Call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(Json(reply).is_object()) << reply.body;
        if (*c.call) {
            EXPECT_EQ(m_server.calls, std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(m_server.calls.empty());
        }
    }
    const jsonapi::CReply all = Call("GET", "/api/v1/accounts");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.body.find("Pw-alice-1"), std::string::npos);
    EXPECT_EQ(all.body.find("assword"), std::string::npos);
    const nlohmann::json accounts = Json(all)["accounts"];
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["roots"][0]["permissions"], "DUC");
}

TEST(JsonApiLogTest, TheRingKeepsTheLastLinesAndHandsThemOutAfterASequence) {
    jsonapi::CLogRing ring;
    EXPECT_TRUE(ring.After(0).empty());
    const size_t total = jsonapi::CLogRing::kCapacity + 10;
    for (size_t i = 1; i <= total; ++i) ring.Add(CLogInfoMsg::kError, 3, "line " + std::to_string(i));
    EXPECT_EQ(ring.Last(), total);
    const std::vector<jsonapi::CLogLine> first = ring.After(0);
    ASSERT_EQ(first.size(), jsonapi::CLogRing::kMaxLinesPerAnswer);
    EXPECT_EQ(first.front().sequence, 11u) << "the oldest lines have left the ring";
    EXPECT_EQ(first.front().text, "line 11");
    const std::vector<jsonapi::CLogLine> tail = ring.After(total - 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1].text, "line " + std::to_string(total));
    EXPECT_TRUE(ring.After(total).empty());
    EXPECT_EQ(jsonapi::CategoryName(CLogInfoMsg::kError), "error");
    EXPECT_EQ(jsonapi::CategoryName(CLogInfoMsg::kCommand), "command");
}

// --- the JSON API: interfaces and restart ------------------------------------------------

class JsonApiInterfacesTest : public JsonApiTest {
protected:
    // Two discovered interfaces (::1 not listening) and one added by hand.
    void Reset() {
        m_server.interfaces = {FakeInterface(0, "127.0.0.1", false, 2121), FakeInterface(1, "::1", false, 0),
                               FakeInterface(2, "127.0.0.5", true, 2125)};
        m_server.calls.clear();
        m_settings = CSettings();
    }
};

TEST_F(JsonApiInterfacesTest, RequestsAreCheckedAndChangesGoThroughTheController) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* call;   // the start of the one controller call made; "" for none
        const char* error;  // part of the refusal
    } cases[] = {
        {"GET", "/api/v1/interfaces", "", 200, "", ""},
        {"GET", "/api/v1/interfaces/127.0.0.1", "", 200, "", ""},
        {"GET", "/api/v1/interfaces/0:0::1", "", 200, "", ""},  // compared in normal form
        {"GET", "/api/v1/interfaces/Default", "", 200, "", ""},
        {"GET", "/api/v1/interfaces/default", "", 200, "", ""},
        {"GET", "/api/v1/interfaces/10.0.0.9", "", 404, "", "There is no interface 10.0.0.9"},
        {"GET", "/api/v1/interfaces/host.example", "", 400, "", "'host.example' is not an IP address"},
        {"GET", "/api/v1/interfaces/127.0.0.1/more", "", 404, "", "Not found"},
        {"PUT", "/api/v1/interfaces", "{}", 405, "", "Method not allowed"},
        {"POST", "/api/v1/interfaces/127.0.0.1", "{}", 405, "", "Method not allowed"},
        {"DELETE", "/api/v1/interfaces/Default", "", 405, "", "Method not allowed"},
        // Per-interface values: the interface key's names, types and bounds.
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ConnectionLimit": 5})", 200,
         "ApplyInterface 127.0.0.1 id 0 port 2121 limit 5 user 0 active 1", ""},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"listenport": 2200, "InterfaceActive": 0})", 200,
         "ApplyInterface 127.0.0.1 id 0 port 2200 limit 700 user 0 active 0", ""},
        {"PUT", "/api/v1/interfaces/::1", R"({"RequiresSecureControl": 1})", 200,
         "ApplyInterface ::1 id 1 port 21 limit 700 user 0 active 0 secure 1", ""},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ListenPort": 0})", 400, "", "ListenPort must be from 1 to 65535"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ListenPort": 65536})", 400, "", "ListenPort must be from 1"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ImplicitSSLPort": -1})", 400, "",
         "ImplicitSSLPort must be from 0 to 65535"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"PassiveMode": 3})", 400, "", "PassiveMode must be from 0 to 2"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ListenPort": "21"})", 400, "", "takes a whole number"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"DontUseExternalIPForLocal": "no"})", 400, "",
         "takes true or false"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"PASVAddress": "router"})", 400, "", "is not an IP address"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"IsUserSpecified": 1})", 400, "", "kept by the server itself"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"Timeout": 5})", 400, "", "Unknown interface setting 'Timeout'"},
        // One bad value refuses the whole request, the good ones with it.
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ConnectionLimit": 5, "Bogus": 1})", 400, "",
         "Unknown interface setting 'Bogus'"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", "{}", 400, "", "at least one value"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", "[1]", 400, "", "must be a JSON object"},
        {"PUT", "/api/v1/interfaces/10.0.0.9", R"({"ConnectionLimit": 5})", 404, "", "There is no interface"},
        {"PUT", "/api/v1/interfaces/Default", R"({"ConnectionLimit": 650})", 200, "", ""},
        {"PUT", "/api/v1/interfaces/Default", R"({"Timeout": 5})", 400, "", "Unknown interface setting 'Timeout'"},
        {"PUT", "/api/v1/interfaces/Default", R"({"ListenPort": 0})", 400, "", "ListenPort must be from 1"},
        {"PUT", "/api/v1/interfaces/Default", R"({"InterfaceActive": 1})", 400, "", "Unknown interface setting"},
        // Interfaces added by hand: a new address, listening.
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.2", "ListenPort": 2122})", 201,
         "ApplyInterface 127.0.0.2 id -1 port 2122 limit 700 user 1 active 1", ""},
        {"POST", "/api/v1/interfaces", R"({"address": "2001:DB8:0::7", "AllowLogin": 0})", 201,
         "ApplyInterface 2001:db8::7 id -1", ""},
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.1"})", 409, "", "has an interface 127.0.0.1 already"},
        {"POST", "/api/v1/interfaces", R"({"address": "0:0::1"})", 409, "", "has an interface ::1 already"},
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.256"})", 400, "", "is not an IP address"},
        {"POST", "/api/v1/interfaces", R"({"address": "localhost"})", 400, "", "is not an IP address"},
        {"POST", "/api/v1/interfaces", R"({"address": " 127.0.0.2"})", 400, "", "is not an IP address"},
        {"POST", "/api/v1/interfaces", R"({"address": ""})", 400, "", "Give the new interface's address"},
        {"POST", "/api/v1/interfaces", R"({"address": 7})", 400, "", "Give the new interface's address"},
        {"POST", "/api/v1/interfaces", R"({"ListenPort": 2122})", 400, "", "Give the new interface's address"},
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.2", "Bogus": 1})", 400, "", "Unknown interface setting"},
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.2", "ListenPort": 70000})", 400, "",
         "ListenPort must be from 1"},
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.2", "IsUserSpecified": 0})", 400, "",
         "kept by the server itself"},
        {"POST", "/api/v1/interfaces", "{not json", 400, "", "not valid JSON"},
        // Only those added by hand are removed.
        {"DELETE", "/api/v1/interfaces/127.0.0.5", "", 200, "DeleteInterface 127.0.0.5", ""},
        {"DELETE", "/api/v1/interfaces/127.0.0.1", "", 409, "", "Only interfaces added by hand"},
        {"DELETE", "/api/v1/interfaces/10.0.0.9", "", 404, "", "There is no interface 10.0.0.9"},
        {"DELETE", "/api/v1/interfaces/nowhere", "", 400, "", "is not an IP address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        Reset();
        const int saves = m_saves;
        const jsonapi::CReply reply = Call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const nlohmann::json answer = Json(reply);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        if (*c.call) {
            ASSERT_EQ(m_server.calls.size(), 1u);
            EXPECT_EQ(m_server.calls[0].rfind(std::string(c.call), 0), 0u) << m_server.calls[0];
        } else {
            EXPECT_TRUE(m_server.calls.empty()) << m_server.calls.front();
        }
        if (c.status >= 400) {
            EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << reply.body;
            EXPECT_EQ(m_saves, saves) << "a refused change saves nothing";
        } else if (std::string(c.path) == "/api/v1/interfaces/Default" && std::string(c.method) == "PUT") {
            EXPECT_EQ(m_saves, saves + 1) << "the defaults are saved with the settings";
            EXPECT_EQ(m_settings.GetConnectionLimit(), 650);
        } else {
            EXPECT_TRUE(answer.contains("values") || answer.contains("interfaces") || answer.contains("deleted"))
                << reply.body;
        }
    }
}

TEST_F(JsonApiInterfacesTest, InterfacesShowTheirStateAndValuesWithBounds) {
    Reset();
    const nlohmann::json list = Json(Call("GET", "/api/v1/interfaces"))["interfaces"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["address"], "127.0.0.1");
    EXPECT_EQ(list[0]["listening"], true);
    EXPECT_EQ(list[0]["port"], 2121);
    EXPECT_EQ(list[1]["listening"], false) << "::1 has no socket open";
    EXPECT_EQ(list[1]["port"], 0);
    EXPECT_EQ(list[2]["userSpecified"], true);
    EXPECT_EQ(list[2]["connections"], 2);
    std::map<std::string, nlohmann::json> values;
    for (const nlohmann::json& row : list[0]["values"]) values[row["name"].get<std::string>()] = row;
    EXPECT_EQ(values.size(), SettingsTable(SettingKey::Interface).size()) << "every value of an interface key";
    EXPECT_EQ(values["ListenPort"]["value"], 2121);
    EXPECT_EQ(values["ListenPort"]["min"], 1);
    EXPECT_EQ(values["ListenPort"]["max"], 65535);
    EXPECT_EQ(values["DontUseExternalIPForLocal"]["type"], "flag");
    EXPECT_EQ(values["PASVAddress"]["type"], "address");
    EXPECT_EQ(values["IsUserSpecified"]["readOnly"], true);

    const nlohmann::json status = Json(Call("GET", "/api/v1/status"));
    ASSERT_EQ(status["interfaces"].size(), 3u);
    EXPECT_EQ(status["interfaces"][2]["address"], "127.0.0.5");
    EXPECT_EQ(status["interfaces"][2]["port"], 2125);
    EXPECT_EQ(status["interfaces"][2]["implicitTlsPort"], 0);
    EXPECT_FALSE(status["interfaces"][2].contains("values"));

    const nlohmann::json defaults = Json(Call("GET", "/api/v1/interfaces/Default"));
    EXPECT_EQ(defaults["address"], "Default");
    EXPECT_EQ(defaults["values"].size(), SettingsTable(SettingKey::Default).size());
}

// A new interface starts from the interface defaults, whatever the console's
// page would have said of its secure flags.
TEST_F(JsonApiInterfacesTest, NewInterfaceTakesTheDefaultsAndTheBodysValues) {
    Reset();
    m_settings.SetConnectionLimit(42);
    m_settings.SetRequiresSecureControl(1);
    m_settings.SetListenPort(2100);
    const jsonapi::CReply reply = Call("POST", "/api/v1/interfaces", R"({"address": "127.0.0.2", "ConnectionLimit": 7})");
    ASSERT_EQ(reply.status, 201) << reply.body;
    ASSERT_EQ(m_server.calls.size(), 1u);
    EXPECT_EQ(m_server.calls[0], "ApplyInterface 127.0.0.2 id -1 port 2100 limit 7 user 1 active 1 secure 1");
    const nlohmann::json created = Json(reply);
    EXPECT_EQ(created["address"], "127.0.0.2");
    EXPECT_EQ(created["userSpecified"], true);
    EXPECT_EQ(created["id"], 100);
}

// The server reads only the first 259 characters of the stored list of
// interfaces added by hand: an address past them is refused, not lost.
TEST_F(JsonApiInterfacesTest, AddressesBeyondWhatTheStoredListHoldsAreRefused) {
    for (const int held : {22, 23}) {
        SCOPED_TRACE(held);
        m_server.interfaces.clear();
        m_server.calls.clear();
        for (int i = 0; i < held; ++i)  // "10.0.0.1NN\n": 11 characters each
            m_server.interfaces.push_back(FakeInterface(i, ("10.0.0.1" + std::to_string(10 + i)).c_str(), true, 0));
        const jsonapi::CReply reply = Call("POST", "/api/v1/interfaces", R"({"address": "10.0.0.200"})");
        if (held == 22) {
            EXPECT_EQ(reply.status, 201) << reply.body;
        } else {
            EXPECT_EQ(reply.status, 409) << reply.body;
            EXPECT_NE(Json(reply).value("error", "").find("at most 259 characters"), std::string::npos) << reply.body;
            EXPECT_TRUE(m_server.calls.empty());
        }
    }
}

TEST_F(JsonApiInterfacesTest, ChangesFromAnotherSiteAreRefused) {
    Reset();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"POST", "/api/v1/interfaces", R"({"address": "127.0.0.2"})"},
        {"PUT", "/api/v1/interfaces/127.0.0.1", R"({"ConnectionLimit": 5})"},
        {"PUT", "/api/v1/interfaces/Default", R"({"ConnectionLimit": 5})"},
        {"DELETE", "/api/v1/interfaces/127.0.0.5", ""},
        {"POST", "/api/v1/server/restart", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const jsonapi::CReply reply = Call(c.method, c.path, c.body, false);
        EXPECT_EQ(reply.status, 403);
        EXPECT_FALSE(reply.restartServer);
        EXPECT_TRUE(Json(reply).contains("error"));
    }
    EXPECT_TRUE(m_server.calls.empty());
    EXPECT_TRUE(m_server.applied.empty());
    EXPECT_EQ(m_saves, 0);
    EXPECT_EQ(m_server.interfaces.size(), 3u);
    EXPECT_EQ(Call("GET", "/api/v1/interfaces", "", false).status, 200);
}

TEST_F(JsonApiInterfacesTest, RestartIsAnsweredBeforeItIsCarriedOut) {
    struct Case {
        const char* method;
        int status;
    } cases[] = {{"GET", 405}, {"DELETE", 405}, {"POST", 202}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const jsonapi::CReply reply = Call(c.method, "/api/v1/server/restart");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.restartServer, c.status == 202);
        EXPECT_FALSE(reply.stopServer);
    }
    EXPECT_EQ(Json(Call("POST", "/api/v1/server/restart")), nlohmann::json({{"restarting", true}}));
    EXPECT_EQ(m_server.restarts, 0) << "the service restarts the server once the answer has gone out";
}

// The running server hears of every accepted change with the values before
// and after it, as the options dialog's OK tells it; a refused one tells it
// nothing.
TEST_F(JsonApiInterfacesTest, SettingChangesReachTheRunningServer) {
    m_settings.SetUseOptimizedSendFile(1);
    ASSERT_EQ(Call("PUT", "/api/v1/settings", R"({"UseOptimizedSendFile": 0})").status, 200);
    ASSERT_EQ(Call("PUT", "/api/v1/settings", R"({"UseOptimizedSendFile": 1, "RcvBuffers": 1})").status, 400);
    ASSERT_EQ(Call("PUT", "/api/v1/interfaces/Default", R"({"ConnectionLimit": 9})").status, 200);
    EXPECT_EQ(m_server.applied, (std::vector<std::string>{"UseOptimizedSendFile 1->0 ConnectionLimit 700->700",
                                                          "UseOptimizedSendFile 0->0 ConnectionLimit 700->9"}));
    EXPECT_EQ(m_saves, 2);
}

// --- the block list, automatic blocking and statistics through the API ------------------

// The process-wide block list and failed-login tracker the API works on,
// emptied for each test, the list saving into a sandbox as the running
// server's does into its folder.
class JsonApiBlockListTest : public JsonApiTest {
protected:
    JsonApiBlockListTest() { Reset(m_store.File("blockList.xml")); }
    ~JsonApiBlockListTest() override { Reset(""); }

    static void Reset(const std::string& storePath) {
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList& list = CIPBlockList::GetInstance();
            list.Clear();
            list.SetMode(true);
            list.SetStorePath(storePath);
        }
        CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
        tracker.SetAllowAutoBlocking(0);
        tracker.SetFailedAttempLimit(0);
        tracker.SetTimeBeforeReset(0);
        tracker.SetBlockTime(0);
        tracker.PurgeExpiredRecords(INT64_MAX / 2);
    }
    // "mode: a b-c ..." of a list.
    static std::string Describe(const CIPBlockList& list) {
        std::string text = list.GetMode() ? "deny:" : "allow:";
        for (const BlockListEntry& entry : list.GetEntries())
            text += " " + entry.Address.GetText() + (entry.IsRange ? "-" + entry.AddressTo.GetText() : "") + "/" +
                    std::to_string(entry.BlockFor);
        return text;
    }
    static std::string InMemory() {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        return Describe(CIPBlockList::GetInstance());
    }
    // The list as its store holds it.
    std::string Stored() {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList stored;
        if (!stored.Load(m_store.File("blockList.xml"))) return "unreadable: " + stored.GetErrorText();
        return Describe(stored);
    }

    CSandbox m_store;
};

TEST_F(JsonApiBlockListTest, EntriesAreCheckedAndEveryChangeIsSavedBeforeItIsAnswered) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* answer;  // part of the error, or of the accepted answer
    } cases[] = {
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.7"})", 201, R"("id":"192.0.2.7")"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.7"})", 409, "192.0.2.7 is already listed"},
        // Entries are the same whatever their times.
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.7", "minutes": 30})", 409, "already listed"},
        {"POST", "/api/v1/blocklist", R"({"address": "10.0.0.1", "to": "10.0.0.9", "minutes": 60})", 201,
         R"("id":"10.0.0.1-10.0.0.9")"},
        // A single address is another entry than the range it starts.
        {"POST", "/api/v1/blocklist", R"({"address": "10.0.0.1", "to": ""})", 201, R"("type":"single")"},
        {"POST", "/api/v1/blocklist", R"({"address": "2001:DB8:0::1", "minutes": -1})", 201, R"("id":"2001:db8::1")"},
        {"POST", "/api/v1/blocklist", R"({"address": "2001:db8::1"})", 409, "already listed"},
        {"POST", "/api/v1/blocklist", R"({"address": "10.0.0.9", "to": "10.0.0.1"})", 400, "ends before it starts"},
        {"POST", "/api/v1/blocklist", R"({"address": "2001:db8::1", "to": "2001:db8::9"})", 400, "two IPv4 addresses"},
        {"POST", "/api/v1/blocklist", R"({"address": "10.0.0.1", "to": "2001:db8::9"})", 400, "two IPv4 addresses"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.300"})", 400, "is not an IP address"},
        {"POST", "/api/v1/blocklist", R"({"address": "010.0.0.1"})", 400, "is not an IP address"},
        {"POST", "/api/v1/blocklist", R"({"address": "ftp.example.com"})", 400, "is not an IP address"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8 "})", 400, "is not an IP address"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "to": "x"})", 400, "'x' is not an IP address"},
        {"POST", "/api/v1/blocklist", R"({"address": 3221225992})", 400, "takes an IP address"},
        {"POST", "/api/v1/blocklist", R"({})", 400, "Enter the address"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "minutes": 0})", 400, "'minutes' is -1"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "minutes": -2})", 400, "'minutes' is -1"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "minutes": 2000001})", 400, "from 1 to 2000000"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "minutes": "30"})", 400, "'minutes' is -1"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "minutes": 1.5})", 400, "'minutes' is -1"},
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8", "until": 5})", 400, "Unknown field 'until'"},
        {"POST", "/api/v1/blocklist", R"(["192.0.2.8"])", 400, "must be a JSON object"},
        {"POST", "/api/v1/blocklist", R"({"address": )", 400, "not valid JSON"},
        {"DELETE", "/api/v1/blocklist/192.0.2.99", "", 404, "192.0.2.99 is not listed"},
        {"DELETE", "/api/v1/blocklist/10.0.0.2-10.0.0.9", "", 404, "is not listed"},
        {"DELETE", "/api/v1/blocklist/no-address", "", 400, "named by its address"},
        {"DELETE", "/api/v1/blocklist", "", 405, "Method not allowed"},
        {"DELETE", "/api/v1/blocklist/10.0.0.1-10.0.0.9", "", 200, R"("deleted":"10.0.0.1-10.0.0.9")"},
        {"DELETE", "/api/v1/blocklist/10.0.0.1-10.0.0.9", "", 404, "is not listed"},
        {"DELETE", "/api/v1/blocklist/2001:DB8::1", "", 200, R"("deleted":"2001:db8::1")"},
        {"PUT", "/api/v1/blocklist", R"({"mode": "allowListed"})", 200, R"("mode":"allowListed")"},
        {"PUT", "/api/v1/blocklist", R"({"mode": "deny"})", 400, "'mode' is \\\"denyListed"},
        {"PUT", "/api/v1/blocklist", R"({"mode": "denyListed", "entries": []})", 400, "Unknown field 'entries'"},
        {"PUT", "/api/v1/blocklist", R"({"mode": true})", 400, "'mode' takes a text"},
        {"PUT", "/api/v1/blocklist", R"({"mode": "denyListed"})", 200, R"("mode":"denyListed")"},
        {"GET", "/api/v1/blocklist/192.0.2.7", "", 405, "Method not allowed"},
        {"GET", "/api/v1/blocklist/192.0.2.7/more", "", 404, "Not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const std::string before = InMemory();
        const jsonapi::CReply reply = Call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_NE(reply.body.find(c.answer), std::string::npos) << reply.body;
        const nlohmann::json answer = Json(reply);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        if (c.status >= 400) {
            EXPECT_EQ(InMemory(), before) << "a refused request changes nothing";
        } else if (c.method != std::string("GET")) {
            EXPECT_EQ(Stored(), InMemory()) << "the change is in the store when it is answered";
            if (answer.contains("saved")) {
                EXPECT_EQ(answer["saved"], true);
            }
        }
    }
    EXPECT_EQ(InMemory(), "deny: 192.0.2.7/-1 10.0.0.1/-1");
    EXPECT_EQ(m_saves, 0) << "the block list is its own store, not the settings";
}

TEST_F(JsonApiBlockListTest, TheListShowsTimesAndRefusesWhatItNames) {
    ASSERT_EQ(Call("POST", "/api/v1/blocklist", R"({"address": "192.0.2.20", "to": "192.0.2.29", "minutes": 30})").status,
              201);
    ASSERT_EQ(Call("POST", "/api/v1/blocklist", R"({"address": "192.0.2.7"})").status, 201);
    {
        // An automatic block that has run out and waits for the sweep.
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        BlockListEntry old(CIPAddress("198.51.100.1"), CIPAddress(), 0);
        old.BlockFor = 5;
        old.BlockedSince = 1000;
        CIPBlockList::GetInstance().AddEntry(old);
    }
    const std::vector<std::pair<const char*, bool>> admitted = {
        {"192.0.2.7", false}, {"192.0.2.20", false}, {"192.0.2.25", false}, {"192.0.2.29", false},
        {"192.0.2.30", true}, {"192.0.2.70", true},   {"2001:db8::7", true}};
    for (const auto& [address, allowed] : admitted)
        EXPECT_EQ(CIPBlockList::GetInstance().IsAllowed(CIPAddress(address)), allowed) << address;

    const jsonapi::CReply reply = Call("GET", "/api/v1/blocklist");
    ASSERT_EQ(reply.status, 200);
    const nlohmann::json list = Json(reply);
    EXPECT_EQ(list["mode"], "denyListed");
    ASSERT_EQ(list["entries"].size(), 3u) << reply.body;
    const nlohmann::json& timed = list["entries"][0];
    EXPECT_EQ(timed["type"], "range");
    EXPECT_EQ(timed["to"], "192.0.2.29");
    EXPECT_EQ(timed["minutes"], 30);
    EXPECT_EQ(timed["permanent"], false);
    EXPECT_EQ(timed["until"].get<int64_t>(), timed["since"].get<int64_t>() + 1800);
    EXPECT_GT(timed["remainingSeconds"].get<int64_t>(), 1700);
    EXPECT_LE(timed["remainingSeconds"].get<int64_t>(), 1800);
    const nlohmann::json& permanent = list["entries"][1];
    EXPECT_EQ(permanent["permanent"], true);
    EXPECT_EQ(permanent["minutes"], -1);
    EXPECT_TRUE(permanent["remainingSeconds"].is_null());
    EXPECT_FALSE(permanent.contains("to"));
    EXPECT_EQ(list["entries"][2]["remainingSeconds"], 0) << "run out: nothing remains";

    // Allow-listed, the same entries are the only addresses admitted.
    ASSERT_EQ(Call("PUT", "/api/v1/blocklist", R"({"mode": "allowListed"})").status, 200);
    EXPECT_TRUE(CIPBlockList::GetInstance().IsAllowed(CIPAddress("192.0.2.25")));
    EXPECT_FALSE(CIPBlockList::GetInstance().IsAllowed(CIPAddress("192.0.2.70")));
}

TEST_F(JsonApiBlockListTest, AutomaticBlockingIsCheckedAppliedAtOnceAndKeptInTheSettings) {
    struct Case {
        const char* body;
        int status;
        const char* error;  // part of the refusal; "" when accepted
    } cases[] = {
        {R"({"AllowAutoBlocking": true, "FailedAttempLimit": 2, "TimeBeforeReset": 10, "BlockTime": -1})", 200, ""},
        {R"({"BlockTime": 30})", 200, ""},
        {R"({"AllowAutoBlocking": 1})", 200, ""},
        {R"({"FailedAttempLimit": 0})", 200, ""},
        {R"({"FailedAttempLimit": 2})", 200, ""},
        {R"({"FailedAttempLimit": -1})", 400, "FailedAttempLimit must be a whole number from 0 to 2000000"},
        {R"({"TimeBeforeReset": 2000001})", 400, "TimeBeforeReset must be a whole number from 0 to 2000000"},
        {R"({"TimeBeforeReset": "10"})", 400, "TimeBeforeReset must be a whole number"},
        {R"({"BlockTime": -2})", 400, "BlockTime is -1 (forever) or from 0 to 2000000"},
        {R"({"BlockTime": 2.5})", 400, "BlockTime is -1"},
        {R"({"AllowAutoBlocking": "yes"})", 400, "AllowAutoBlocking takes true or false"},
        {R"({"AllowAutoBlocking": 2})", 400, "AllowAutoBlocking takes true or false"},
        {R"({"Enabled": true})", 400, "Unknown field 'Enabled'"},
        {R"({})", 400, "at least one value"},
        // One bad value refuses the whole request.
        {R"({"BlockTime": 5, "FailedAttempLimit": -3})", 400, "FailedAttempLimit must be"},
    };
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const int saves = m_saves;
        const int32_t blockTime = tracker.GetBlockTime();
        const jsonapi::CReply reply = Call("PUT", "/api/v1/autoblock", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const nlohmann::json answer = Json(reply);
        ASSERT_TRUE(answer.is_object()) << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(m_saves, saves + 1) << "an accepted change is saved";
            EXPECT_EQ(answer["BlockTime"], tracker.GetBlockTime());
        } else {
            EXPECT_NE(answer.value("error", "").find(c.error), std::string::npos) << reply.body;
            EXPECT_EQ(m_saves, saves);
            EXPECT_EQ(tracker.GetBlockTime(), blockTime);
        }
        // The settings hold what the tracker works with.
        EXPECT_EQ(m_settings.GetAllowAutoBlocking(), tracker.GetAllowAutoBlocking());
        EXPECT_EQ(m_settings.GetFailedAttempLimit(), tracker.GetFailedAttempLimit());
        EXPECT_EQ(m_settings.GetTimeBeforeReset(), tracker.GetTimeBeforeReset());
        EXPECT_EQ(m_settings.GetBlockTime(), tracker.GetBlockTime());
    }
    EXPECT_EQ(tracker.GetAllowAutoBlocking(), 1);
    EXPECT_EQ(tracker.GetFailedAttempLimit(), 2);
    EXPECT_EQ(tracker.GetTimeBeforeReset(), 10);
    EXPECT_EQ(tracker.GetBlockTime(), 30);

    // The tracker blocks with the new values: the third failure blocks for
    // 30 minutes; the addresses still counting are watched.
    const CIPAddress bad("192.0.2.66"), other("192.0.2.67");
    EXPECT_FALSE(tracker.RegisterLoginResult(bad, false));
    EXPECT_FALSE(tracker.RegisterLoginResult(other, false));
    EXPECT_FALSE(tracker.RegisterLoginResult(bad, false));
    nlohmann::json state = Json(Call("GET", "/api/v1/autoblock"));
    ASSERT_EQ(state["watched"].size(), 2u) << state;
    EXPECT_EQ(state["watched"][0]["address"], "192.0.2.66");
    EXPECT_EQ(state["watched"][0]["failures"], 2);
    EXPECT_EQ(state["watched"][0]["resetsAt"].get<int64_t>(), state["watched"][0]["since"].get<int64_t>() + 600);
    EXPECT_TRUE(tracker.RegisterLoginResult(bad, false));
    const nlohmann::json list = Json(Call("GET", "/api/v1/blocklist"));
    ASSERT_EQ(list["entries"].size(), 1u);
    EXPECT_EQ(list["entries"][0]["id"], "192.0.2.66");
    EXPECT_EQ(list["entries"][0]["minutes"], 30);
    EXPECT_EQ(Stored(), "deny: 192.0.2.66/30");

    // Forgetting an address's failures.
    EXPECT_EQ(Call("DELETE", "/api/v1/autoblock/watched/192.0.2.67").status, 200);
    EXPECT_EQ(Call("DELETE", "/api/v1/autoblock/watched/192.0.2.67").status, 404);
    EXPECT_EQ(Call("DELETE", "/api/v1/autoblock/watched/192.0.2.66").status, 404) << "blocked, no longer counted";
    EXPECT_TRUE(Json(Call("GET", "/api/v1/autoblock"))["watched"].empty());
    EXPECT_EQ(Call("POST", "/api/v1/autoblock", "{}").status, 405);
    EXPECT_EQ(Call("GET", "/api/v1/autoblock/other").status, 404);
}

TEST_F(JsonApiBlockListTest, ChangesFromAnotherSiteAreRefusedAndChangeNothing) {
    ASSERT_EQ(Call("POST", "/api/v1/blocklist", R"({"address": "192.0.2.7"})").status, 201);
    CLoginFailureTracker::GetInstance().SetAllowAutoBlocking(1);
    CLoginFailureTracker::GetInstance().SetFailedAttempLimit(5);
    CLoginFailureTracker::GetInstance().RegisterLoginResult(CIPAddress("192.0.2.9"), false);
    const std::string list = InMemory(), stored = Stored();
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"POST", "/api/v1/blocklist", R"({"address": "192.0.2.8"})"},
        {"PUT", "/api/v1/blocklist", R"({"mode": "allowListed"})"},
        {"DELETE", "/api/v1/blocklist/192.0.2.7", ""},
        {"PUT", "/api/v1/autoblock", R"({"AllowAutoBlocking": false})"},
        {"DELETE", "/api/v1/autoblock/watched/192.0.2.9", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const jsonapi::CReply reply = Call(c.method, c.path, c.body, false);
        EXPECT_EQ(reply.status, 403);
        EXPECT_TRUE(Json(reply).contains("error"));
    }
    EXPECT_EQ(InMemory(), list);
    EXPECT_EQ(Stored(), stored);
    EXPECT_EQ(CLoginFailureTracker::GetInstance().GetAllowAutoBlocking(), 1);
    EXPECT_EQ(Json(Call("GET", "/api/v1/autoblock", "", false))["watched"].size(), 1u);
    EXPECT_EQ(m_saves, 0);
    for (const char* path : {"/api/v1/blocklist", "/api/v1/autoblock", "/api/v1/statistics"})
        EXPECT_NE(Call("GET", path, "", false).status, 403) << path << ": reading is not refused";
}

// A controller that keeps statistics.
class CStatisticsController : public CFakeController {
public:
    CStatisticsView view;
    std::string report = "<html>report</html>";
    bool reportReadable = true;
    bool GetStatisticsView(CStatisticsView& out) override {
        out = view;
        return true;
    }
    bool GetStatisticsReport(std::string& html) override {
        if (reportReadable) html = report;
        return reportReadable;
    }
};

TEST_F(JsonApiTest, StatisticsGiveTheCountersTheLastHourAndTheReport) {
    CStatisticsController server;
    for (int i = 0; i < statistic::Count; ++i) server.view.counters[i] = 10 + i;
    server.view.counters[statistic::FilesDownloaded] = int64_t{5} << 33;  // beyond 32 bits
    for (int i = 0; i < 60; ++i) server.view.lastHour.push_back(CTransferMinute{1773144000 + i * 60});
    server.view.lastHour.back().downloads = 2;
    server.view.lastHour.back().downloadBytes = int64_t{6} << 32;
    server.view.lastHour.back().failed = 1;
    jsonapi::CJsonApi api(server, m_settings, m_web.Path(), [this] { ++m_saves; }, m_log);
    auto call = [&](const std::string& method, const std::string& path, const std::string& query = "") {
        jsonapi::CRequest request;
        request.method = method;
        request.path = path;
        request.query = query;
        return api.Handle(request);
    };

    const jsonapi::CReply reply = call("GET", "/api/v1/statistics");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json answer = Json(reply);
    const nlohmann::json expected = {{"totalConnections", 10}, {"currentConnections", 11},
                                     {"filesDownloaded", int64_t{5} << 33}, {"filesUploaded", 13},
                                     {"failedDownloads", 14}, {"failedUploads", 15}};
    EXPECT_EQ(answer["counters"], expected);
    ASSERT_EQ(answer["lastHour"].size(), 60u);
    EXPECT_EQ(answer["lastHour"][0]["start"], 1773144000);
    const nlohmann::json& now = answer["lastHour"][59];
    EXPECT_EQ(now["downloads"], 2);
    EXPECT_EQ(now["downloadBytes"].get<uint64_t>(), uint64_t{6} << 32);
    EXPECT_EQ(now["uploads"], 0);
    EXPECT_EQ(now["failed"], 1);

    struct Case {
        const char* method;
        const char* path;
        const char* query;
        int status;
        const char* type;
    } cases[] = {
        {"GET", "/api/v1/statistics", "format=json", 200, "application/json"},
        {"GET", "/api/v1/statistics", "format=html", 200, "text/html; charset=utf-8"},
        {"GET", "/api/v1/statistics/report", "", 200, "text/html; charset=utf-8"},
        {"GET", "/api/v1/statistics", "format=xml", 400, "application/json"},
        {"GET", "/api/v1/statistics/other", "", 404, "application/json"},
        {"GET", "/api/v1/statistics/report/x", "", 404, "application/json"},
        {"POST", "/api/v1/statistics", "", 405, "application/json"},
        {"DELETE", "/api/v1/statistics/report", "", 405, "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
        const jsonapi::CReply answered = call(c.method, c.path, c.query);
        EXPECT_EQ(answered.status, c.status) << answered.body;
        EXPECT_EQ(answered.contentType, c.type);
        if (answered.contentType != "application/json") {
            EXPECT_EQ(answered.body, server.report);
        }
    }

    server.reportReadable = false;
    const jsonapi::CReply unreadable = call("GET", "/api/v1/statistics/report");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(Json(unreadable)["error"], "The statistics report could not be made.");
    // A controller without statistics.
    EXPECT_EQ(Call("GET", "/api/v1/statistics").status, 404);
}

class AdminDaemonTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "Adm1n-pass";

    void SetUp() override {
        // Both ports chosen by the system; the daemon logs them.
        PrepareQuietHome(m_home, true);
        std::filesystem::copy(std::filesystem::path(BuiltExecutable("webadmin")), m_home.File("webadmin"),
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(m_home.File("ftproot"));
        Ctl({"admin", "password", "-"}, std::string(kPassword) + "\n");
        Ctl({"admin", "enable"});
        Ctl({"setting", "set", "Settings", "EnableWebAccess", "1"});
        m_home.Write("outside.html", "must not be served");
        ExtraSettings();
        StartDaemon();
    }

    // Starts the daemon on the home folder and waits until it serves.
    void StartDaemon() {
        CNotifySocket notify(m_run.File("daemon.notify"));
        ASSERT_TRUE(notify.Bound());
        m_daemon = std::make_unique<CChildProcess>(
            m_run, "daemon", BuiltExecutable("vantrell"), std::vector<std::string>{"-Service"},
            std::map<std::string, std::string>{{"VANTRELL_HOME", m_home.Path()},
                                               {"NOTIFY_SOCKET", m_run.File("daemon.notify")}});
        std::string ready;
        ASSERT_TRUE(notify.WaitFor("READY=1", std::chrono::seconds(30), &ready)) << m_daemon->Err();
        m_ftpPort = static_cast<int>(ListeningPortIn(ready, "127.0.0.1"));
        ASSERT_NE(m_ftpPort, 0) << "the daemon's report: " << ready;
        if (ServiceExpected()) {
            // The service binds on a thread of its own and logs its port.
            WaitFor([&] { return (m_soapPort = ServicePort()) != 0; }, std::chrono::seconds(20));
            ASSERT_NE(m_soapPort, 0) << "no service port in the log: " << m_home.Read("Log/vantrell.log");
            ASSERT_EQ(ListenerOf(static_cast<unsigned>(m_soapPort), m_daemon->Pid()), kListenerProcess);
        }
        const int awaited = ServiceExpected() ? m_soapPort : m_ftpPort;
        ASSERT_TRUE(Accepts(awaited)) << m_daemon->Err();
    }

    // The administration service's port as the daemon logged it; 0 before.
    int ServicePort() const {
        return static_cast<int>(ListeningPortIn(m_home.Read("Log/vantrell.log"), "Administration service listening on"));
    }

    // Settings of a variant, written before the daemon starts.
    virtual void ExtraSettings() {}
    virtual bool ServiceExpected() const { return true; }

    void TearDown() override {
        if (!m_daemon) return;
        m_daemon->Signal(SIGTERM);
        EXPECT_TRUE(m_daemon->Wait(std::chrono::seconds(20)));
        if (HasFailure()) {
            const std::string log = m_home.Read("Log/vantrell.log");
            std::cerr << "The daemon's log (FTP port " << m_ftpPort << ", service port " << m_soapPort
                      << "), its end:\n"
                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }

    void Ctl(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> full{"--home", m_home.Path()};
        full.insert(full.end(), args.begin(), args.end());
        CChildProcess ctl(m_run, "ctl", BuiltExecutable("vantrellctl"), full, {}, input);
        ASSERT_TRUE(ctl.Wait(std::chrono::seconds(10)));
        ASSERT_EQ(ctl.ExitCode(), 0) << ctl.Err();
    }

    // Runs a scenario of the SOAP client; its output.
    std::string Client(const std::string& scenario, const std::vector<std::string>& extra = {},
                       const std::string& password = kPassword) {
        const std::string source = std::getenv("VANTRELL_SOURCE_DIR") ? std::getenv("VANTRELL_SOURCE_DIR") : ".";
        std::vector<std::string> args{source + "/tests/admin/fixtures/admin_client.py",
                                      m_home.File("webadmin/Vantrell.wsdl"),
                                      "http://127.0.0.1:" + std::to_string(m_soapPort) + "/",
                                      "admin",
                                      password,
                                      scenario};
        args.insert(args.end(), extra.begin(), extra.end());
        CChildProcess client(m_run, "client", "/usr/bin/python3", args, {{"PYTHONDONTWRITEBYTECODE", "1"}});
        if (!client.Wait(std::chrono::seconds(120))) return "client did not finish";
        return client.Out() + client.Err();
    }

    // curl's answer: "<status> <content type>", then the body.
    std::string Curl(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-s", "--path-as-is", "-m", "20", "-w", "\n%{http_code} %{content_type}"};
        args.insert(args.end(), extra.begin(), extra.end());
        CChildProcess curl(m_run, "curl", "/usr/bin/curl", args, {});
        if (!curl.Wait(std::chrono::seconds(30))) return "curl did not finish";
        return curl.Out();
    }
    // A plain TCP connection to the service, -1 when refused.
    int ConnectToService() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_soapPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // Runs a scenario of the JSON API client; its output.
    std::string Api(const std::string& scenario, const std::vector<std::string>& extra = {}) {
        const std::string source = std::getenv("VANTRELL_SOURCE_DIR") ? std::getenv("VANTRELL_SOURCE_DIR") : ".";
        std::vector<std::string> args{source + "/tests/admin/fixtures/api_client.py", Url("/"), "admin", kPassword,
                                      scenario};
        args.insert(args.end(), extra.begin(), extra.end());
        CChildProcess client(m_run, "api", "/usr/bin/python3", args, {{"PYTHONDONTWRITEBYTECODE", "1"}});
        if (!client.Wait(std::chrono::seconds(120))) return "client did not finish";
        return client.Out() + client.Err();
    }

    // Runs a scenario of the headless browser; its output.
    std::string Browser(const std::string& scenario, const std::string& screenshot = "") {
        const std::string source = std::getenv("VANTRELL_SOURCE_DIR") ? std::getenv("VANTRELL_SOURCE_DIR") : ".";
        CChildProcess browser(m_run, "browser", "/usr/bin/python3",
                              {source + "/tests/admin/fixtures/browser_check.py", Url(""), "admin", kPassword,
                               scenario, std::to_string(m_ftpPort), m_home.File("ftproot"),
                               screenshot.empty() ? m_run.File("page.png") : screenshot},
                              {{"PYTHONDONTWRITEBYTECODE", "1"}, {"HOME", m_run.Path()}});
        if (!browser.Wait(std::chrono::seconds(180))) return "the browser did not finish";
        return browser.Out() + browser.Err();
    }
    std::string Url(const std::string& path) const { return Scheme() + "://127.0.0.1:" + std::to_string(m_soapPort) + path; }
    virtual std::string Scheme() const { return "http"; }
    std::string Auth() const { return std::string("admin:") + kPassword; }

    CSandbox m_home, m_run;
    int m_soapPort = 0, m_ftpPort = 0;
    std::unique_ptr<CChildProcess> m_daemon;
};

TEST_F(AdminDaemonTest, SoapClientManagesAccountsAndRoots) {
    EXPECT_EQ(Client("accounts"), "OK\n");
}

TEST_F(AdminDaemonTest, SoapClientSeesAndEndsALiveFtpSession) {
    EXPECT_EQ(Client("connections", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, IndexPageFormEndsALiveFtpSession) {
    EXPECT_EQ(Client("webterminate", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, SoapWithoutOrWithWrongCredentialsGets401) {
    EXPECT_EQ(Client("unauthorized"), "OK\n");
    const std::string raw = Curl({"-H", "Content-Type: text/xml", "-d",
                                  "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                  "<DeleteUser xmlns='urn:vantrell'><User>x</User></DeleteUser></Body></Envelope>",
                                  Url("/")});
    EXPECT_NE(raw.find("\n401 "), std::string::npos) << raw;
}

TEST_F(AdminDaemonTest, UnknownOperationIsAFault) {
    const std::string raw = Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d",
                                  "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                  "<Bogus xmlns='urn:vantrell'/></Body></Envelope>",
                                  Url("/")});
    EXPECT_NE(raw.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\n500 "), std::string::npos) << raw;
}

TEST_F(AdminDaemonTest, PagesNeedCredentialsAndStaticFilesStayInTheFolder) {
    const std::string challenge = Curl({"-i", Url("/")});
    EXPECT_NE(challenge.find("WWW-Authenticate: Basic realm=\"gSOAP Web Server Admin\""), std::string::npos)
        << challenge;
    EXPECT_NE(challenge.find("\n401 "), std::string::npos);
    EXPECT_NE(Curl({"-u", "admin:wrong", Url("/")}).find("\n401 "), std::string::npos);

    struct Case {
        const char* path;
        const char* expected;  // "<status> <content type>" at the end
    } cases[] = {
        {"/", "200 text/html; charset=utf-8"},
        {"/?", "200 text/html; charset=utf-8"},
        {"/usermanager?", "200 text/html; charset=utf-8"},
        {"/usermanager?User=bob&Submit=Get+User", "200 text/html; charset=utf-8"},
        {"/getuser?User=bob&Submit=Get+User", "200 text/html; charset=utf-8"},
        {"/Vantrell.wsdl", "200 text/xml"},
        {"/site.css", "200 text/css"},
        {"/missing.html", "404 "},
        {"/foo", "404 "},
        {"/../outside.html", "404 "},
        {"/webadmin/../../outside.html", "404 "},
        {"/%2e%2e/outside.html", "404 "},
    };
    for (const Case& c : cases) {
        const std::string raw = Curl({"-u", "ADMIN:" + std::string(kPassword), Url(c.path)});
        const std::string tail = raw.substr(raw.rfind('\n') + 1);
        EXPECT_EQ(tail.rfind(c.expected, 0), 0u) << c.path << ": " << tail;
        EXPECT_EQ(raw.find("must not be served"), std::string::npos) << c.path;
    }
    const std::string index = Curl({"-u", Auth(), Url("/")});
    EXPECT_NE(index.find("<span style='color=green'>Online</span>"), std::string::npos) << index;
}

TEST_F(AdminDaemonTest, BrowserManagesAccountsAndEndsASession) {
    const std::string output = Browser("pages");
    EXPECT_EQ(output.substr(0, 3), "OK\n") << output;
}

TEST_F(AdminDaemonTest, ChangesAreRefusedFromOtherSitesAndTheAccountFormIsPosted) {
    const auto post = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-u", Auth()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Url("/useraccount"));
        return Curl(args);
    };
    const auto status = [](const std::string& raw) { return raw.substr(raw.rfind('\n') + 1, 3); };
    const std::vector<std::string> create{"--data-urlencode", "User=erin", "--data-urlencode", "Pass=pw 1",
                                          "--data-urlencode", "PassConfirm=pw 1", "-d", "Submit=Create+User"};

    std::vector<std::string> fromElsewhere{"-H", "Origin: http://evil.example"};
    fromElsewhere.insert(fromElsewhere.end(), create.begin(), create.end());
    const std::string refused = post(fromElsewhere);
    EXPECT_EQ(status(refused), "403") << refused;
    EXPECT_NE(refused.find("nothing was changed"), std::string::npos) << refused;

    std::vector<std::string> sameSite{"-H", "Origin: http://127.0.0.1:" + std::to_string(m_soapPort), "-H",
                                      "Sec-Fetch-Site: same-origin"};
    sameSite.insert(sameSite.end(), create.begin(), create.end());
    const std::string created = post(sameSite);
    EXPECT_EQ(status(created), "200") << created;
    EXPECT_NE(created.find("Account &#39;erin&#39; created."), std::string::npos) << created;

    // Forwarding headers from a client that is no trusted proxy are not
    // believed: they cannot pass the check (the trusted case is below).
    const std::string proxied = post({"-H", "Origin: https://admin.example", "-H", "X-Forwarded-Host: admin.example",
                                      "-H", "X-Forwarded-Proto: https", "-d", "User=frank", "-d", "Anon=on", "-d",
                                      "Submit=Create+User"});
    EXPECT_EQ(status(proxied), "403") << proxied;

    // Without credentials, as a GET (a password never goes into a URL),
    // from another site: refused, erin stays.
    EXPECT_EQ(status(Curl({"-d", "User=erin", "-d", "Submit=Delete+User", Url("/useraccount")})), "401");
    EXPECT_EQ(status(Curl({"-u", Auth(), Url("/useraccount?User=erin&Submit=Delete+User")})), "405");
    EXPECT_EQ(status(post({"-H", "Referer: http://evil.example/", "-d", "User=erin", "-d", "Submit=Delete+User"})),
              "403");
    EXPECT_EQ(status(Curl({"-u", Auth(), "-H", "Sec-Fetch-Site: cross-site",
                           Url("/connection?ID=1&Submit=Terminate+Connection")})),
              "403");
    // A SOAP call that a page elsewhere makes the browser send (a plain-text
    // POST needs no permission first) is refused the same way.
    const std::string soap = Curl({"-u", Auth(), "-H", "Content-Type: text/plain", "-H", "Origin: http://evil.example",
                                   "-d",
                                   "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                   "<DeleteUser xmlns='urn:vantrell'><User>erin</User></DeleteUser></Body></Envelope>",
                                   Url("/")});
    EXPECT_EQ(status(soap), "403") << soap;
    const std::string account = Curl({"-u", Auth(), Url("/usermanager?User=erin&Submit=Get+User")});
    EXPECT_NE(account.find("<option value='erin'>erin</option>"), std::string::npos) << account;

    // The account works for FTP with the password given in the form.
    const std::string roots = post({"-d", "User=erin", "-d", "RootName=files", "--data-urlencode",
                                    "RootPath=" + m_home.File("ftproot"), "-d", "PermDownload=on", "-d",
                                    "Submit=Add+Root"});
    EXPECT_NE(roots.find("Directory &#39;files&#39; added to &#39;erin&#39;."), std::string::npos) << roots;
    m_home.Write("ftproot/hello.txt", "hello from the web form\n");
    const std::string file = Curl({"--user", "erin:pw 1", "ftp://127.0.0.1:" + std::to_string(m_ftpPort) + "/files/hello.txt"});
    EXPECT_EQ(file.rfind("hello from the web form\n", 0), 0u) << file;
}

TEST_F(AdminDaemonTest, SilentClientHoldsNobodyUpAndIsClosed) {
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepted, sends nothing
    // The page does not wait for the silent client (curl's bound is only a
    // safety net); the silent client itself is closed at its header deadline.
    const std::string page = Curl({"-u", Auth(), "-m", "60", Url("/")});
    EXPECT_NE(page.find("Online"), std::string::npos) << page;
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the silent client was disconnected";
    ::close(fd);
}

TEST_F(AdminDaemonTest, KeptAliveIdleClientGivesWayToTheNextOne) {
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // "admin:Adm1n-pass"
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46QWRtMW4tcGFzcw==\r\n"
                                "Connection: keep-alive\r\n\r\n";
    const auto exchange = [&] {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return std::string();
        std::string answer;
        char buffer[4096];
        for (int i = 0; i < 1000 && answer.find("</html>") == std::string::npos; ++i) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    };
    EXPECT_NE(exchange().find("Online"), std::string::npos);
    EXPECT_NE(exchange().find("Online"), std::string::npos) << "the connection is kept alive";
    // Now idle: another client is served long before the 30-second time-out.
    const std::string page = Curl({"-u", Auth(), "-m", "10", Url("/")});
    EXPECT_NE(page.find("Online"), std::string::npos) << page;
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the idle connection was closed";
    ::close(fd);
}

TEST_F(AdminDaemonTest, OversizedRequestsAreRefusedAndChangeNothing) {
    const std::string ask = "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                            "<ServerStarted xmlns='urn:vantrell'/></Body></Envelope>";
    std::string big = "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                      "<AddUser xmlns='urn:vantrell'><User>" +
                      std::string(2 * 1024 * 1024, 'x') + "</User></AddUser></Body></Envelope>";
    m_run.Write("big.xml", big);
    // With a declared length (with and without waiting for "100 Continue"),
    // and chunked without one.
    const std::vector<std::vector<std::string>> variants = {
        {"-H", "Expect:"}, {}, {"-H", "Transfer-Encoding: chunked"}};
    for (const auto& variant : variants) {
        std::vector<std::string> args{"-u", Auth(), "-H", "Content-Type: text/xml"};
        args.insert(args.end(), variant.begin(), variant.end());
        args.insert(args.end(), {"--data-binary", "@" + m_run.File("big.xml"), Url("/")});
        const std::string raw = Curl(args);
        const std::string tail = raw.substr(raw.rfind('\n') + 1);
        EXPECT_TRUE(tail.rfind("413 ", 0) == 0 || tail.rfind("414 ", 0) == 0) << tail;
        EXPECT_TRUE(raw.find("<faultcode>") != std::string::npos || raw.find("The request is too large.") != std::string::npos)
            << "a clear error, not a dropped connection: " << raw.substr(0, 300);
        const std::string after = Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d", ask, Url("/")});
        EXPECT_NE(after.find("<vantrell:bResult>true</vantrell:bResult>"), std::string::npos)
            << "the next request is served: " << after;
    }
    const std::string users = Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d",
                                    "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                    "<GetUserList xmlns='urn:vantrell'/></Body></Envelope>",
                                    Url("/")});
    EXPECT_EQ(users.find("xxxxxxxx"), std::string::npos) << "no account was added";
}

// Requests whose body length two parsers could read differently are
// answered 400 and the connection is closed; the next client is served.
TEST_F(AdminDaemonTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46QWRtMW4tcGFzcw==\r\n";
    struct Case {
        const char* what;
        std::string headers;
        const char* status;  // start of the answer
        bool closed;
    } cases[] = {
        {"two different lengths", "Content-Length: 0\r\nContent-Length: 5\r\n", "HTTP/1.1 400", true},
        {"chunked, then a length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "HTTP/1.1 400", true},
        {"a length, then chunked", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400", true},
        {"the same length twice", "Content-Length: 0\r\nContent-Length: 0\r\nConnection: close\r\n",
         "HTTP/1.1 200", true},
        {"one length", "Content-Length: 0\r\nConnection: close\r\n", "HTTP/1.1 200", true},
    };
    for (const Case& c : cases) {
        const int fd = ConnectToService();
        ASSERT_GE(fd, 0) << c.what;
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const std::string request = head + c.headers + "\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[4096];
        ssize_t n = 0;
        for (int i = 0; i < 1000 && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0; ++i)
            answer.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 200);
        EXPECT_EQ(n == 0, c.closed) << c.what << ": the connection ends after the answer";
        ::close(fd);
    }
    EXPECT_NE(Curl({"-u", Auth(), Url("/")}).find("Online"), std::string::npos) << "the service goes on";
    EXPECT_NE(m_home.Read("Log/vantrell.log").find("Transfer-Encoding together with Content-Length"),
              std::string::npos);
}

// Behind a reverse proxy listed in TrustedProxies, the forwarded host and
// scheme name the public site.
class AdminTrustedProxyTest : public AdminDaemonTest {
    void ExtraSettings() override { Ctl({"setting", "set", "Settings", "TrustedProxies", "192.0.2.1, 127.0.0.1"}); }
};

TEST_F(AdminTrustedProxyTest, ForwardedHeadersOfAListedProxyAreBelieved) {
    const auto status = [](const std::string& raw) { return raw.substr(raw.rfind('\n') + 1, 3); };
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        const char* status;
    } cases[] = {
        {"the public site", {"-H", "Origin: https://admin.example", "-H", "X-Forwarded-Host: admin.example", "-H",
                             "X-Forwarded-Proto: https"}, "200"},
        {"another site behind the proxy", {"-H", "Origin: https://evil.example", "-H", "X-Forwarded-Host: admin.example",
                                           "-H", "X-Forwarded-Proto: https"}, "403"},
        {"the scheme differs", {"-H", "Origin: http://admin.example", "-H", "X-Forwarded-Host: admin.example", "-H",
                                "X-Forwarded-Proto: https"}, "403"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string user = "proxied" + std::to_string(n++);
        std::vector<std::string> args{"-u", Auth()};
        args.insert(args.end(), c.headers.begin(), c.headers.end());
        args.insert(args.end(), {"-d", "User=" + user, "-d", "Anon=on", "-d", "Submit=Create+User", Url("/useraccount")});
        const std::string raw = Curl(args);
        EXPECT_EQ(status(raw), c.status) << c.what << ": " << raw;
    }
}

TEST_F(AdminDaemonTest, SoapRefusesAccountNamesWithControlCharacters) {
    auto call = [&](const std::string& body) {
        return Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d",
                     "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>" + body + "</Body></Envelope>",
                     Url("/")});
    };
    const std::string refused = "<vantrell:bResult>false</vantrell:bResult>";
    const std::string accepted = "<vantrell:bResult>true</vantrell:bResult>";
    auto addUser = [&](const std::string& name) {
        return call("<AddUser xmlns='urn:vantrell'><User>" + name +
                    "</User><Pass>p</Pass><bAnon>false</bAnon><nMaxLogins>-1</nMaxLogins>"
                    "<bSimpleDirectories>false</bSimpleDirectories><bEnabled>false</bEnabled></AddUser>");
    };
    EXPECT_NE(addUser("\x7f").find(refused), std::string::npos);
    EXPECT_NE(addUser("a&#10;b").find(refused), std::string::npos);
    EXPECT_NE(addUser(std::string(128, 'n')).find(refused), std::string::npos);
    EXPECT_NE(addUser("okname").find(accepted), std::string::npos);
    EXPECT_NE(call("<AddRoot xmlns='urn:vantrell'><User>okname</User><RootName>a&#10;b</RootName>"
                   "<RootPath>/srv</RootPath><Permissions>1</Permissions></AddRoot>")
                  .find(refused),
              std::string::npos);
    EXPECT_NE(call("<RenameUser xmlns='urn:vantrell'><UserName>okname</UserName><NewUserName>\x7f</NewUserName>"
                   "</RenameUser>")
                  .find("<vantrell:Result>false</vantrell:Result>"),
              std::string::npos);
    const std::string users = call("<GetUserList xmlns='urn:vantrell'/>");
    EXPECT_NE(users.find("okname"), std::string::npos) << users;
    EXPECT_EQ(users.find("\x7f"), std::string::npos) << "no account named DEL";
    EXPECT_EQ(users.find("nnnnnnnn"), std::string::npos);
}

TEST_F(AdminDaemonTest, StopServerAnswersThenStopsTheService) {
    EXPECT_EQ(Client("stop"), "OK\n");
    for (int i = 0; i < 100 && Accepts(m_ftpPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Accepts(m_ftpPort)) << "the FTP server stopped too";
    EXPECT_FALSE(m_daemon->Wait(std::chrono::milliseconds(100))) << "the process keeps running";
}

TEST_F(AdminDaemonTest, JsonApiDrivesEveryEndpointWithARealFtpClient) {
    EXPECT_EQ(Api("endpoints", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, JsonApiAnswersCurlAsTheReadmeShowsIt) {
    struct Case {
        std::vector<std::string> args;
        const char* answer;  // the start of the body
        const char* status;  // "<code> <content type>"
    } cases[] = {
        {{"-u", Auth(), Url("/api/v1/status")}, "{\"connections\":", "200 application/json"},
        {{Url("/api/v1/status")}, "{\"error\":", "401 application/json"},
        {{"-u", "admin:wrong", Url("/api/v1/status")}, "{\"error\":", "401 application/json"},
        {{"-u", Auth(), "-X", "PUT", "-H", "Content-Type: application/json", "-d", "{\"Timeout\": 600}",
          Url("/api/v1/settings")}, "{\"settings\":", "200 application/json"},
        {{"-u", Auth(), "-X", "PUT", "-d", "{\"Timeout\": \"x\"}", Url("/api/v1/settings")},
         "{\"error\":\"Timeout takes a whole number.\"}", "400 application/json"},
        {{"-u", Auth(), "-X", "DELETE", "-H", "Origin: http://evil.example", Url("/api/v1/connections/1")},
         "{\"error\":", "403 application/json"},
        {{"-u", Auth(), "-X", "DELETE", Url("/api/v1/connections/12345")}, "{\"error\":", "404 application/json"},
        {{"-u", Auth(), "-X", "POST", "-d", "{\"name\":\"carl\",\"password\":\"Pw-9\"}", Url("/api/v1/accounts")},
         "{\"anonymous\":false", "201 application/json"},
        {{"-u", Auth(), "-X", "POST", "-d", "{\"name\":\"carl\",\"password\":\"Pw-9\"}", Url("/api/v1/accounts")},
         "{\"error\":", "409 application/json"},
        {{"-u", Auth(), Url("/api/v1/openapi.json")}, "{", "200 application/json"},
        // The pages and SOAP stay as they were next to it.
        {{"-u", Auth(), Url("/")}, "", "200 text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string out = Curl(c.args);
        const size_t last = out.rfind('\n');
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_EQ(out.substr(last + 1, std::strlen(c.status)), c.status) << out;
        EXPECT_EQ(out.rfind(c.answer, 0), 0u) << out;
    }
}

TEST_F(AdminDaemonTest, JsonApiSettingIsKeptAcrossAStopAndAStart) {
    ASSERT_EQ(Api("set", {"Timeout", "4321"}), "OK\n");
    m_daemon->Signal(SIGTERM);
    ASSERT_TRUE(m_daemon->Wait(std::chrono::seconds(20)));
    EXPECT_NE(m_home.Read("registry/machine.reg").find("\"Timeout\"=dword:000010e1"), std::string::npos)
        << m_home.Read("registry/machine.reg");
    // The new daemon's ports are the ones its own log and report name.
    std::filesystem::rename(m_home.File("Log/vantrell.log"), m_home.File("Log/first-run.log"));
    std::filesystem::remove(m_run.File("daemon.notify"));
    m_soapPort = 0;
    StartDaemon();
    EXPECT_EQ(Api("get", {"Timeout", "4321"}), "OK\n");
}

TEST_F(AdminDaemonTest, BlockListEntriesRefuseAndAdmitRealClientsByTheirAddress) {
    EXPECT_EQ(Api("blocklist", {std::to_string(m_ftpPort), m_home.File("ftproot"), m_home.File("blockList.xml")}),
              "OK\n");
}

TEST_F(AdminDaemonTest, BlockListAndStatisticsAnswerCurlAsTheReadmeShowsThem) {
    struct Case {
        std::vector<std::string> args;
        const char* answer;  // the start of the body
        const char* status;  // "<code> <content type>"
    } cases[] = {
        {{"-u", Auth(), "-X", "POST", "-d", "{\"address\": \"203.0.113.9\"}", Url("/api/v1/blocklist")},
         "{\"address\":\"203.0.113.9\"", "201 application/json"},
        {{"-u", Auth(), "-X", "POST", "-d", "{\"address\": \"10.0.0.1\", \"to\": \"10.0.0.9\", \"minutes\": 60}",
          Url("/api/v1/blocklist")}, "{\"address\":\"10.0.0.1\"", "201 application/json"},
        {{"-u", Auth(), "-X", "POST", "-d", "{\"address\": \"203.0.113.9\"}", Url("/api/v1/blocklist")},
         "{\"error\":\"203.0.113.9 is already listed.\"}", "409 application/json"},
        {{"-u", Auth(), Url("/api/v1/blocklist")}, "{\"entries\":[{", "200 application/json"},
        {{"-u", Auth(), "-X", "DELETE", Url("/api/v1/blocklist/10.0.0.1-10.0.0.9")},
         "{\"deleted\":\"10.0.0.1-10.0.0.9\"", "200 application/json"},
        {{"-u", Auth(), "-X", "DELETE", Url("/api/v1/blocklist/10.0.0.1-10.0.0.9")}, "{\"error\":",
         "404 application/json"},
        {{"-u", Auth(), "-X", "POST", "-H", "Origin: http://evil.example", "-d", "{\"address\": \"203.0.113.8\"}",
          Url("/api/v1/blocklist")}, "{\"error\":", "403 application/json"},
        {{"-u", Auth(), "-X", "PUT", "-d",
          "{\"AllowAutoBlocking\": true, \"FailedAttempLimit\": 5, \"BlockTime\": -1}", Url("/api/v1/autoblock")},
         "{\"AllowAutoBlocking\":true,", "200 application/json"},
        {{"-u", Auth(), Url("/api/v1/statistics")}, "{\"counters\":{", "200 application/json"},
        {{"-u", Auth(), Url("/api/v1/statistics/report")}, "<html>\n<head>\n<title>Vantrell FTP Server Statistics",
         "200 text/html"},
        {{Url("/api/v1/statistics")}, "{\"error\":", "401 application/json"},
        {{"-u", Auth(), Url("/blocklist.html")}, "<!DOCTYPE html>", "200 text/html"},
        {{"-u", Auth(), Url("/statistics.html")}, "<!DOCTYPE html>", "200 text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string out = Curl(c.args);
        const size_t last = out.rfind('\n');
        ASSERT_NE(last, std::string::npos) << out;
        EXPECT_EQ(out.substr(last + 1, std::strlen(c.status)), c.status) << out;
        EXPECT_EQ(out.rfind(c.answer, 0), 0u) << out;
    }
    EXPECT_NE(m_home.Read("blockList.xml").find("<address>203.0.113.9</address>"), std::string::npos);
}

TEST_F(AdminDaemonTest, BlockListEntryIsKeptAcrossAStopAndAStart) {
    ASSERT_EQ(Api("block", {"127.0.0.9", "90"}), "OK\n");
    m_daemon->Signal(SIGTERM);
    ASSERT_TRUE(m_daemon->Wait(std::chrono::seconds(20)));
    EXPECT_NE(m_home.Read("blockList.xml").find("<address>127.0.0.9</address>"), std::string::npos)
        << m_home.Read("blockList.xml");
    std::filesystem::rename(m_home.File("Log/vantrell.log"), m_home.File("Log/first-run.log"));
    std::filesystem::remove(m_run.File("daemon.notify"));
    m_soapPort = 0;
    StartDaemon();
    EXPECT_EQ(Api("blocked", {"127.0.0.9", "90", std::to_string(m_ftpPort)}), "OK\n");
}

TEST_F(AdminDaemonTest, AutomaticBlockingSetThroughTheApiBlocksARealClient) {
    EXPECT_EQ(Api("autoblock", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, StatisticsCountARealTransferMinuteByMinute) {
    EXPECT_EQ(Api("statistics", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, BrowserUsesTheBlockListAndStatisticsPages) {
    // The screenshots stay in the build folder to be looked at.
    EXPECT_EQ(Browser("blockpages", BuiltExecutable("webadmin-page.png")), "OK\n");
}

TEST_F(AdminDaemonTest, BrowserUsesTheSettingsLiveViewAndLogPages) {
    // The screenshots stay in the build folder to be looked at.
    EXPECT_EQ(Browser("api", BuiltExecutable("webadmin-page.png")), "OK\n");
}

TEST_F(AdminDaemonTest, JsonApiStopAnswersThenStopsTheServer) {
    EXPECT_EQ(Api("stop"), "OK\n");
    for (int i = 0; i < 100 && Accepts(m_ftpPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Accepts(m_ftpPort)) << "the FTP server stopped";
}

// --- the JSON API: interfaces and restart, with the real daemon ---------------------------

// A port nobody listens on at `address` now (the system's choice).
int FreePort(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    socklen_t length = sizeof(local);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        port = ntohs(local.sin_port);
    ::close(fd);
    return port;
}

TEST_F(AdminDaemonTest, JsonApiAddsChangesAndRemovesInterfacesWithRealFtpClients) {
    EXPECT_EQ(Api("interfaces", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
}

TEST_F(AdminDaemonTest, JsonApiInterfaceIsSavedAtOnceAndKeptAcrossAStopAndAStart) {
    const int port = FreePort("127.0.0.2");
    ASSERT_NE(port, 0);
    ASSERT_EQ(Api("interfacekept", {std::to_string(port), m_home.File("ftproot")}), "OK\n");
    const auto section = [&](const std::string& store, const std::string& key) {
        const std::string header = "\\Vantrell FTP Server\\" + key + "]\n";
        const size_t at = store.find(header);
        if (at == std::string::npos) return std::string();
        const size_t end = store.find("\n[", at + header.size());
        return store.substr(at + header.size(), end == std::string::npos ? std::string::npos : end - at - header.size());
    };
    // In the store while the server runs, not only once it has stopped.
    const std::string running = m_home.Read("registry/machine.reg");
    EXPECT_NE(section(running, "127.0.0.2").find("\"ConnectionLimit\"=dword:00000009"), std::string::npos) << running;
    EXPECT_NE(section(running, "127.0.0.2").find("\"IsUserSpecified\"=dword:00000001"), std::string::npos) << running;
    EXPECT_NE(section(running, "127.0.0.1").find("\"ConnectionLimitPerAddress\"=dword:00000021"), std::string::npos)
        << running;
    EXPECT_NE(section(running, "Settings").find("\"UserSpecifiedInterfaces\"=\"127.0.0.2"), std::string::npos)
        << running;

    m_daemon->Signal(SIGTERM);
    ASSERT_TRUE(m_daemon->Wait(std::chrono::seconds(20)));
    std::filesystem::rename(m_home.File("Log/vantrell.log"), m_home.File("Log/first-run.log"));
    std::filesystem::remove(m_run.File("daemon.notify"));
    m_soapPort = 0;
    StartDaemon();
    EXPECT_EQ(Api("interfacecheck", {std::to_string(port)}), "OK\n");
}

TEST_F(AdminDaemonTest, BrowserAddsEditsAndRemovesInterfacesOnTheirPage) {
    // The screenshot stays in the build folder to be looked at.
    EXPECT_EQ(Browser("interfaces", BuiltExecutable("webadmin-page.png")), "OK\n");
}

TEST_F(AdminDaemonTest, JsonApiRestartAnswersThenTheServerServesAgain) {
    EXPECT_EQ(Api("restart", {std::to_string(m_ftpPort), m_home.File("ftproot")}), "OK\n");
    EXPECT_FALSE(m_daemon->Wait(std::chrono::milliseconds(100))) << "the process keeps running";
    EXPECT_EQ(ServicePort(), m_soapPort) << "the service kept its port";
}

TEST_F(AdminDaemonTest, StoppingWithAnIdleClientConnectedDoesNotWaitForIt) {
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // being served, sending nothing
    m_daemon->Signal(SIGTERM);
    EXPECT_TRUE(m_daemon->Wait(std::chrono::seconds(8))) << "an idle client holds the stop up";
    ::close(fd);
}

// Live transfers: every download held to 64 KiB/s and a file that takes
// half a minute at that pace, so a real client's download stays live while
// the API and the live view look at it, until they end it.
class AdminLiveTransferTest : public AdminDaemonTest {
protected:
    static constexpr size_t kFileSize = 2u << 20;
    void ExtraSettings() override {
        Ctl({"setting", "set", "Default", "DownloadRateLimit", "64"});
        m_home.Write("ftproot/big.bin", std::string(kFileSize, 'v'));
    }
};

TEST_F(AdminLiveTransferTest, JsonApiShowsADownloadMovingAndItsDeleteEndsIt) {
    EXPECT_EQ(Api("live", {std::to_string(m_ftpPort), m_home.File("ftproot"), std::to_string(kFileSize)}), "OK\n");
}

TEST_F(AdminLiveTransferTest, BrowserWatchesTheProgressBarMoveAndEndsTheTransfer) {
    // The screenshot stays in the build folder to be looked at.
    EXPECT_EQ(Browser("transfer", BuiltExecutable("webadmin-page-live.png")), "OK\n");
}

// The switches: web access off answers no pages but SOAP; a TLS service
// speaks TLS 1.2 or later only; a service whose key cannot be loaded stays
// down while the FTP server runs.
class AdminNoWebAccessTest : public AdminDaemonTest {
    void ExtraSettings() override { Ctl({"setting", "set", "Settings", "EnableWebAccess", "0"}); }
};

TEST_F(AdminNoWebAccessTest, GetIsNotAnsweredWithPagesButSoapWorks) {
    const std::string page = Curl({"-u", Auth(), Url("/")});
    EXPECT_EQ(page.find("Online"), std::string::npos) << page;
    EXPECT_EQ(page.find("\n200 "), std::string::npos) << page;
    const std::string soap = Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d",
                                   "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                   "<ServerStarted xmlns='urn:vantrell'/></Body></Envelope>",
                                   Url("/")});
    EXPECT_NE(soap.find("<vantrell:bResult>true</vantrell:bResult>"), std::string::npos) << soap;
}

// HTTPS with the server's own certificate, the one FTPS uses.
class AdminTlsTest : public AdminDaemonTest {
protected:
    static constexpr const char* kCommonName = "admin-test.vantrell";
    void ExtraSettings() override {
        Ctl({"cert", "create", "--cn", kCommonName});
        Ctl({"setting", "set", "Settings", "UseSecureSOAPAccess", "1"});
        if (!KeyFile().empty()) Ctl({"setting", "set", "Settings", "ServerPrivateKey", KeyFile()});
    }
    // Another key file than the certificate's.
    virtual std::string KeyFile() const { return ""; }
    std::string Scheme() const override { return "https"; }
};

TEST_F(AdminTlsTest, ServesOverTls12OrLaterOnly) {
    const std::string page = Curl({"-k", "-v", "-u", Auth(), Url("/")});
    EXPECT_NE(page.find("Online"), std::string::npos) << page;
    const std::string handshake = m_run.Read("curl.err");
    EXPECT_NE(handshake.find(std::string("CN=") + kCommonName), std::string::npos)
        << "the server certificate is presented: " << handshake;
    const std::string old = Curl({"-k", "--tls-max", "1.1", "-u", Auth(), Url("/")});
    EXPECT_EQ(old.find("Online"), std::string::npos) << old;
    EXPECT_NE(old.find("000 "), std::string::npos) << "TLS 1.1 is refused: " << old;
    const std::string plain = Curl({"-u", Auth(), "http://127.0.0.1:" + std::to_string(m_soapPort) + "/"});
    EXPECT_EQ(plain.find("Online"), std::string::npos) << "no plain HTTP on a TLS service";
    EXPECT_NE(Curl({"-k", "-u", Auth(), Url("/")}).find("Online"), std::string::npos)
        << "failed handshakes do not end the service";
}

// TLS 1.2 offers forward-secret AEAD suites only; TLS 1.3 as the library
// has it.
TEST_F(AdminTlsTest, OnlyForwardSecretAeadSuitesAreOffered) {
    struct Case {
        std::vector<std::string> options;
        const char* cipher;  // the suite agreed, null when refused
    } cases[] = {
        {{"-tls1_2", "-cipher", "AES128-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "AES256-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "ECDHE-RSA-AES128-GCM-SHA256"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "ECDHE-RSA-CHACHA20-POLY1305"},
        {{"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(m_soapPort)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CChildProcess client(m_run, "s_client" + std::to_string(n++), "/usr/bin/openssl", args, {}, "");
        ASSERT_TRUE(client.Wait(std::chrono::seconds(30)));
        const std::string out = client.Out() + client.Err();
        const std::string described = c.options.back();
        if (c.cipher) {
            EXPECT_EQ(client.ExitCode(), 0) << described << ": " << out;
            EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos) << described << ": " << out;
        } else {
            EXPECT_NE(client.ExitCode(), 0) << described << " is refused: " << out;
        }
    }
    // Python's ssl module with its defaults, and held to a CBC suite.
    const char* script =
        "import socket, ssl, sys\n"
        "def talk(ctx):\n"
        "    try:\n"
        "        with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20) as raw:\n"
        "            with ctx.wrap_socket(raw) as s:\n"
        "                return s.cipher()[0]\n"
        "    except (ssl.SSLError, OSError) as e:\n"
        "        return 'refused'\n"
        "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "print(talk(ctx))\n"
        "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "ctx.maximum_version = ssl.TLSVersion.TLSv1_2; ctx.set_ciphers('AES256-SHA:ECDHE-RSA-AES256-SHA')\n"
        "print(talk(ctx))\n";
    CChildProcess python(m_run, "python-ssl", "/usr/bin/python3", {"-c", script, std::to_string(m_soapPort)}, {});
    ASSERT_TRUE(python.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(python.Out(), "TLS_AES_256_GCM_SHA384\nrefused\n") << python.Err();
}

TEST_F(AdminTlsTest, BrowserLoadsThePagesOverHttps) {
    const std::string output = Browser("load");
    EXPECT_EQ(output.substr(0, 3), "OK\n") << output;
}

// Finite-field Diffie-Hellman key exchange needs the parameters of
// ServerDHFile: a client offering only such suites is refused without it.
TEST_F(AdminTlsTest, DheSuitesNeedTheDhFile) {
    const std::string raw = Curl({"-k", "--tls-max", "1.2", "--ciphers", "DHE-RSA-AES128-GCM-SHA256", "-u", Auth(), Url("/")});
    EXPECT_EQ(raw.find("Online"), std::string::npos) << raw;
}

class AdminDhTest : public AdminTlsTest {
    void ExtraSettings() override {
        AdminTlsTest::ExtraSettings();
        CChildProcess openssl(m_run, "openssl", "/usr/bin/openssl",
                              {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
                               m_home.File("dh.pem")},
                              {});
        ASSERT_TRUE(openssl.Wait(std::chrono::seconds(60)));
        ASSERT_EQ(openssl.ExitCode(), 0) << openssl.Err();
        Ctl({"setting", "set", "Settings", "ServerDHFile", m_home.File("dh.pem")});
    }
};

TEST_F(AdminDhTest, DheSuitesWorkWithTheDhFile) {
    const std::string raw = Curl({"-k", "--tls-max", "1.2", "--ciphers", "DHE-RSA-AES128-GCM-SHA256", "-u", Auth(), Url("/")});
    EXPECT_NE(raw.find("Online"), std::string::npos) << raw;
}

class AdminBadKeyTest : public AdminTlsTest {
    std::string KeyFile() const override { return m_home.File("missing.pem"); }
    bool ServiceExpected() const override { return false; }
};

TEST_F(AdminBadKeyTest, ServiceStaysDownAndTheFtpServerRuns) {
    EXPECT_TRUE(Accepts(m_ftpPort));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ServicePort(), 0) << "the service never listened: " << m_home.Read("Log/vantrell.log");
}


// --- hostile clients ------------------------------------------------------------------

// A client that stays silent, one that sends a byte a second, a flood of
// connections: none of them keeps another administrator from being served.
// Plain and over TLS.
template <class Base>
class AdminHostileClientsTest : public Base {
protected:
    // A hostile client (fixtures/slow_client.py) in `mode`, connected once
    // this returns.
    std::unique_ptr<CChildProcess> Hostile(const std::string& tag, const std::string& mode) {
        const std::string source = std::getenv("VANTRELL_SOURCE_DIR") ? std::getenv("VANTRELL_SOURCE_DIR") : ".";
        std::vector<std::string> args{source + "/tests/admin/fixtures/slow_client.py", std::to_string(this->m_soapPort),
                                      mode};
        if (this->Scheme() == "https") args.push_back("tls");
        auto child = std::make_unique<CChildProcess>(this->m_run, tag, "/usr/bin/python3", args,
                                                     std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}});
        for (int i = 0; i < 200 && child->Out().find("connected") == std::string::npos; ++i) {
            if (child->Wait(std::chrono::milliseconds(50))) break;
        }
        return child;
    }

    // What an administrator gets: the index page and a SOAP answer, each
    // within `seconds`.
    void ExpectServed(int seconds, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> page{"-k", "-m", std::to_string(seconds), "-u", this->Auth()};
        page.insert(page.end(), extra.begin(), extra.end());
        page.push_back(this->Url("/"));
        const std::string index = this->Curl(page);
        EXPECT_NE(index.find("Online"), std::string::npos) << index.substr(0, 300);
        std::vector<std::string> soap{"-k", "-m", std::to_string(seconds), "-u", this->Auth(), "-H",
                                      "Content-Type: text/xml", "-d",
                                      "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                      "<ServerStarted xmlns='urn:vantrell'/></Body></Envelope>"};
        soap.insert(soap.end(), extra.begin(), extra.end());
        soap.push_back(this->Url("/"));
        const std::string answer = this->Curl(soap);
        EXPECT_NE(answer.find("<vantrell:bResult>true</vantrell:bResult>"), std::string::npos) << answer.substr(0, 300);
    }

    void SilentAndTricklingClientsHoldNobodyUp() {
        auto silent = Hostile("silent", "silent");
        auto trickle = Hostile("trickle", "trickle");
        ASSERT_NE(silent->Out().find("connected"), std::string::npos) << silent->Err();
        ASSERT_NE(trickle->Out().find("connected"), std::string::npos) << trickle->Err();
        // The trickling client is well into its request.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        // Served before the hostile clients' own header deadline has come:
        // while both are still connected, not after they were dropped.
        ExpectServed(3);
        EXPECT_FALSE(silent->Wait(std::chrono::milliseconds(0))) << "still connected: " << silent->Out();
        EXPECT_FALSE(trickle->Wait(std::chrono::milliseconds(0))) << "still connected: " << trickle->Out();
        // Their deadline then ends them: the silent one without an answer,
        // the one that sent part of a request with 408.
        ASSERT_TRUE(silent->Wait(std::chrono::seconds(40)));
        ASSERT_TRUE(trickle->Wait(std::chrono::seconds(40)));
        EXPECT_EQ(silent->Out(), "connected\nanswer: none\n") << silent->Err();
        EXPECT_EQ(trickle->Out(), "connected\nanswer: HTTP/1.1 408 Request Timeout\n") << trickle->Err();
        const std::string log = this->m_home.Read("Log/vantrell.log");
        EXPECT_NE(log.find("closed: no request within 5 s"), std::string::npos);
        EXPECT_NE(log.find("timed out: its header did not arrive within 5 s"), std::string::npos);
        ExpectServed(10);
    }

    // 1000 connections opened at once from 125 addresses (8 each, the most
    // one address may have), all silent; an administrator on another
    // address is still served.
    void AThousandConnectionsLeaveRoomForTheAdministrator() {
        rlimit files{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
        if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
            files.rlim_cur = 2048;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        }
        if (files.rlim_cur < 2048) GTEST_SKIP() << "too few descriptors for 1000 connections";
        std::vector<int> flood;
        for (int host = 2; host < 2 + 125; ++host) {
            for (int k = 0; k < CAdminService::kMaxConnectionsPerAddress; ++k) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ASSERT_GE(fd, 0);
                flood.push_back(fd);
                sockaddr_in local{};
                local.sin_family = AF_INET;
                local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(host));
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
                sockaddr_in service{};
                service.sin_family = AF_INET;
                service.sin_port = htons(static_cast<uint16_t>(this->m_soapPort));
                service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof(service));
                ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
            }
        }
        ASSERT_EQ(flood.size(), 1000u);
        ExpectServed(20);
        for (int fd : flood) ::close(fd);
        ExpectServed(20);
    }
};

using AdminHostilePlainTest = AdminHostileClientsTest<AdminDaemonTest>;
using AdminHostileTlsTest = AdminHostileClientsTest<AdminTlsTest>;

TEST_F(AdminHostilePlainTest, SilentAndTricklingClientsHoldNobodyUp) { SilentAndTricklingClientsHoldNobodyUp(); }
TEST_F(AdminHostileTlsTest, SilentAndTricklingClientsHoldNobodyUp) { SilentAndTricklingClientsHoldNobodyUp(); }
TEST_F(AdminHostilePlainTest, AThousandConnectionsLeaveRoomForTheAdministrator) {
    AThousandConnectionsLeaveRoomForTheAdministrator();
}
TEST_F(AdminHostileTlsTest, AThousandConnectionsLeaveRoomForTheAdministrator) {
    AThousandConnectionsLeaveRoomForTheAdministrator();
}

// A body that stops arriving holds its worker only until the body's
// deadline, never the controller: others are served meanwhile, then it is
// answered 408 and closed, and nothing it asked for is done.
TEST_F(AdminHostilePlainTest, UnfinishedBodyIsAnswered408AndDoesNothing) {
    const std::string body = "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                             "<AddUser xmlns='urn:vantrell'><User>halfway</User><Pass>Pw-12345</Pass>";
    // "admin:Adm1n-pass"
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46QWRtMW4tcGFzcw==\r\n"
                                "Content-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size() + 200) + "\r\n\r\n" + body;
    const int fd = ConnectToService();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectServed(5);
    timeval wait{CAdminService::kBodyDeadlineSeconds + 20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    for (int i = 0; i < 100 && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0; ++i)
        answer.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout", 0), 0u) << answer;
    EXPECT_EQ(n, 0) << "closed after the answer";
    ::close(fd);
    const std::string users = Curl({"-u", Auth(), "-H", "Content-Type: text/xml", "-d",
                                    "<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'><Body>"
                                    "<GetUserList xmlns='urn:vantrell'/></Body></Envelope>",
                                    Url("/")});
    EXPECT_NE(users.find("<vantrell:bResult>true</vantrell:bResult>"), std::string::npos) << users;
    EXPECT_EQ(users.find("halfway"), std::string::npos) << "no account was added";
    EXPECT_NE(m_home.Read("Log/vantrell.log").find("timed out: its body did not arrive within 30 s"), std::string::npos);
}

// One address may hold 8 connections: the 9th is closed at once, while the
// 8 stay open and other addresses are served; once they end, the address is
// served again. (An address of its own: the fixture's readiness probe came
// from 127.0.0.1.)
TEST_F(AdminHostilePlainTest, NinthConnectionFromOneAddressIsClosedAtOnce) {
    const auto connectFrom = [&](const char* source) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in service{};
        service.sin_family = AF_INET;
        service.sin_port = htons(static_cast<uint16_t>(m_soapPort));
        service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof(service)) == 0)
            return fd;
        ::close(fd);
        return -1;
    };
    std::vector<int> open;
    for (int k = 0; k < CAdminService::kMaxConnectionsPerAddress; ++k) {
        open.push_back(connectFrom("127.0.0.3"));
        ASSERT_GE(open.back(), 0);
    }
    const int ninth = connectFrom("127.0.0.3");
    ASSERT_GE(ninth, 0);
    // Well within the 5-second deadline that would end a silent client.
    timeval wait{3, 0};
    ::setsockopt(ninth, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char byte;
    EXPECT_EQ(::recv(ninth, &byte, 1, 0), 0) << "closed without an answer";
    ::close(ninth);
    for (int fd : open) EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "the first 8 stay open";
    ExpectServed(3, {"--interface", "127.0.0.2"});
    ExpectServed(3);
    const std::string log = m_home.Read("Log/vantrell.log");
    EXPECT_NE(log.find("Administration connection from 127.0.0.3 closed: it has 8 connections open already"),
              std::string::npos)
        << log;

    for (int fd : open) ::close(fd);
    // Their ends reach the service a moment later: bounded retries.
    std::string page;
    for (int i = 0; i < 50 && page.find("Online") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page = Curl({"-m", "3", "--interface", "127.0.0.3", "-u", Auth(), Url("/")});
    }
    EXPECT_NE(page.find("Online"), std::string::npos) << page;
}

}  // namespace
