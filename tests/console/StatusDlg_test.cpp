// The status pane with the real server running in-process on a temporary
// program folder: the interface rows follow start and stop, the check box
// stops and starts the interface under a real FTP client, "Allow Logins"
// switches what the listener does with the next client, and the log pane
// shows the interface and system lines. The processor table and the system
// lines are checked on their own.
#include "console/StatusDlg.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QLabel>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "console/SystemInformation.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/Server.h"
#include "core/SystemInfo.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// The processor table, boundary models included.
TEST(ProcessorNameTest, VendorFamilyAndModelNameTheProcessor) {
    // Each row pairs a vendor string, family and model with the expected name, e.g. family 5 gives
    // one name for models 0–3, an empty name for 4 and 5, and the same name for 9 and 15, so the
    // last range is open upward. The final three rows show that an unlisted, an empty and a
    // lower-case vendor string all give "Unknown", so the vendor match is case-sensitive.
    struct Case {
        const char* vendor;
        unsigned family;
        unsigned model;
        const char* name;
    };
    const Case cases[] = {
        {"AuthenticAMD", 4, 0, "AMD Am486"},       {"AuthenticAMD", 4, 15, "AMD Am486"},
        {"AuthenticAMD", 5, 0, "AMD K5"},          {"AuthenticAMD", 5, 3, "AMD K5"},
        {"AuthenticAMD", 5, 4, ""},                {"AuthenticAMD", 5, 5, ""},
        {"AuthenticAMD", 5, 6, "AMD K6"},          {"AuthenticAMD", 5, 7, "AMD K6"},
        {"AuthenticAMD", 5, 8, "AMD K6-2"},        {"AuthenticAMD", 5, 9, "AMD K6-3"},
        {"AuthenticAMD", 5, 15, "AMD K6-3"},       {"AuthenticAMD", 6, 0, "AMD ATHLON"},
        {"AuthenticAMD", 6, 15, "AMD ATHLON"},     {"AuthenticAMD", 15, 1, ""},
        {"AuthenticAMD", 3, 0, ""},                {"GenuineIntel", 4, 0, "Intel 486DX"},
        {"GenuineIntel", 4, 1, "Intel 486DX"},     {"GenuineIntel", 4, 2, "Intel 486SX"},
        {"GenuineIntel", 4, 3, "Intel 486DX2"},    {"GenuineIntel", 4, 4, "Intel 486SL"},
        {"GenuineIntel", 4, 5, "Intel 486SX2"},    {"GenuineIntel", 4, 6, "Intel"},
        {"GenuineIntel", 4, 7, "Intel 486DX2E"},   {"GenuineIntel", 4, 8, "Intel 486DX4"},
        {"GenuineIntel", 4, 9, "Intel"},           {"GenuineIntel", 5, 0, "Intel"},
        {"GenuineIntel", 5, 1, "Intel Pentium"},   {"GenuineIntel", 5, 3, "Intel Pentium"},
        {"GenuineIntel", 5, 4, "Intel Pentium MMX"}, {"GenuineIntel", 5, 5, "Intel"},
        {"GenuineIntel", 6, 0, "Intel"},           {"GenuineIntel", 6, 1, "Intel Pentium Pro"},
        {"GenuineIntel", 6, 2, "Intel"},           {"GenuineIntel", 6, 3, "Intel Pentium II"},
        {"GenuineIntel", 6, 4, "Intel"},           {"GenuineIntel", 6, 5, "Intel Pentium II"},
        {"GenuineIntel", 6, 6, "Intel Celeron"},   {"GenuineIntel", 6, 7, "Intel Pentium III"},
        {"GenuineIntel", 6, 8, "Intel"},           {"GenuineIntel", 6, 12, "Intel"},
        {"GenuineIntel", 6, 13, "Intel Pentium M"}, {"GenuineIntel", 6, 14, "Intel Core"},
        {"GenuineIntel", 6, 15, "Intel Core 2"},   {"GenuineIntel", 7, 0, "Intel Itanium"},
        {"GenuineIntel", 15, 2, "Intel Pentium IV"}, {"GenuineIntel", 3, 0, "Intel"},
        {"GenuineIntel", 8, 0, "Intel"},           {"CyrixInstead", 5, 4, "Cyrix"},
        {"CentaurHauls", 6, 9, "Centaur"},         {"HygonGenuine", 15, 1, "Unknown"},
        {"", 0, 0, "Unknown"},                     {"genuineintel", 6, 7, "Unknown"},
    };
    // EXPECT rather than ASSERT, so every mismatching row is reported, and the message names the
    // vendor, family and model of the failing row.
    for (const Case& c : cases) {
        EXPECT_EQ(ProcessorName(c.vendor, c.family, c.model), c.name)
            << "'" << c.vendor << "' family " << c.family << " model " << c.model;
    }
}

// Reads the identification of the machine running the test, so it only checks shape and ranges,
// never a particular name.
TEST(ProcessorNameTest, ThisMachinesProcessorHasAnIdentification) {
    const CProcessorId id = ReadProcessorId();
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(id.vendor.size(), 12u) << id.vendor;
#endif
    // Family and model are expected within 0..15 on every platform, the range the name table is
    // looked up with.
    EXPECT_LE(id.family, 15u);
    EXPECT_LE(id.model, 15u);
}

TEST(SystemInformationTest, TheLinesFollowTheServiceStateAndTheAdditionalText) {
    // Each case varies only the service flags and the extra text; the processor, count, system and
    // host name stay fixed so the expected lines differ only where those flags act.
    struct Case {
        bool installed;
        bool serviceMode;
        const char* additional;
        std::vector<std::string> lines;
    };
    // Traced through the cases: an empty extra text adds no line, a non-empty one adds "Additional
    // Info: ..." after the system line, so the last case has nine lines against eight. The service
    // line and its trailing empty line appear only when installed, which is why the second case
    // (service mode without install) matches the first.
    const std::vector<Case> cases = {
        {false, false, "",
         {"System: Intel Core 2", "Number of Processors: 4", "Operating System: Debian", "",
          "Vantrell FTP Server started on 'ftp1'", "", ""}},
        {false, true, "",
         {"System: Intel Core 2", "Number of Processors: 4", "Operating System: Debian", "",
          "Vantrell FTP Server started on 'ftp1'", "", ""}},
        {true, false, "",
         {"System: Intel Core 2", "Number of Processors: 4", "Operating System: Debian", "",
          "Vantrell FTP Server started on 'ftp1'", "", "Installed as a service - not started from the SCM", ""}},
        {true, true, "x86_64",
         {"System: Intel Core 2", "Number of Processors: 4", "Operating System: Debian", "Additional Info: x86_64",
          "", "Vantrell FTP Server started on 'ftp1'", "", "Installed as a service - started from the SCM", ""}},
    };
    for (const Case& c : cases) {
        // A fresh description per case, so no field set for one case carries into the next.
        CSystemDescription system;
        system.processorName = "Intel Core 2";
        system.processorCount = 4;
        system.operatingSystem = "Debian";
        system.additionalInfo = c.additional;
        system.hostName = "ftp1";
        system.serviceInstalled = c.installed;
        system.serviceMode = c.serviceMode;
        EXPECT_EQ(SystemInformationLines(system), c.lines)
            << "installed " << c.installed << ", service mode " << c.serviceMode;
    }
}

// Builds on the console window fixture; the window, the home folder and the event pump used below
// are inherited from it.
class StatusPaneTest : public CConsoleWindowTest {
protected:
    // The pane is fetched once; the same pane object is checked across every start, stop and
    // restart of a test, so it must refresh in place.
    StatusPaneTest() { m_pane = m_window->StatusPane(); }

    QTableWidget* Interfaces() const { return m_pane->InterfaceList(); }
    // Column 1 holds the value; rows are addressed through the CStatusDlg row constants rather
    // than by label.
    QString Property(int row) const { return m_pane->PropertyList()->item(row, 1)->text(); }
    QTableWidgetItem* AllowLogins() const { return m_pane->PropertyList()->item(CStatusDlg::kAllowLoginsRow, 0); }
    // The id of the single interface row once it is there and checked.
    int32_t WaitForOneCheckedRow() {
        const bool filled = ProcessUntil([&] {
            return Interfaces()->rowCount() == 1 &&
                   Interfaces()->item(0, CStatusDlg::kEnableColumn)->checkState() == Qt::Checked;
        });
        // -1 means the row never appeared in time; callers assert against it.
        if (!filled) return -1;
        // The id comes from the user data stored on the check-box cell, not from the text of the
        // id column, which a test compares separately.
        return Interfaces()->item(0, CStatusDlg::kEnableColumn)->data(Qt::UserRole).toInt();
    }
    // Column 3 of the log holds the message text; only top-level items are searched.
    bool LogHas(const QString& text) const {
        QTreeWidget* log = m_window->LogList();
        for (int i = 0; i < log->topLevelItemCount(); ++i)
            if (log->topLevelItem(i)->text(3) == text) return true;
        return false;
    }
    // Whether the log pane has the line under the connection id `id`.
    bool LogHas(const QString& text, const QString& id) const {
        // Column 2 holds the connection id, so a line such as "Connection terminated." can be tied
        // to one connection.
        QTreeWidget* log = m_window->LogList();
        for (int i = 0; i < log->topLevelItemCount(); ++i)
            if (log->topLevelItem(i)->text(3) == text && log->topLevelItem(i)->text(2) == id) return true;
        return false;
    }
    // Runs a Python FTP client on its own thread while the GUI thread serves
    // (the server runs on it); its output is what the script wrote to
    // "<name>.out".
    std::string RunClient(const std::string& name, const std::string& script, unsigned port,
                          const std::function<void()>& meanwhile = nullptr) {
        // The output file tells what happened; a failing client leaves it
        // empty or partial.
        if (RunPython(m_home, name, script, std::to_string(port) + " " + m_home.File(name + ".out") + " >/dev/null 2>&1",
                      60000, meanwhile)
                .status != 0)
            std::fprintf(stderr, "the FTP client ended with a failure\n");
        // The output is returned even after a failure, so the caller's comparison shows what the
        // client got as far as it went.
        return m_home.Read(name + ".out");
    }

    // Points into the window's pane; the fixture does not delete it.
    CStatusDlg* m_pane = nullptr;
};

// Connects and writes the welcome line, or the refusal, to the output file.
const char* const kGreetingClient =
    "import ftplib, sys\n"
    "out = open(sys.argv[2], 'w')\n"
    "try:\n"
    "    ftp = ftplib.FTP()\n"
    "    out.write(ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20))\n"
    "    ftp.quit()\n"
    "except Exception as error:\n"
    "    out.write(str(error))\n";

TEST_F(StatusPaneTest, ThePaneSitsRightOfTheTabsAndTheWindowStaysUsableSmall) {
    // A modest window size, so the test shows the tabs keep a usable width beside the fixed-width
    // pane.
    m_window->resize(1024, 600);
    m_window->show();
    // A predicate that is never true makes the pump run the full 200 ms, giving the layout time to
    // settle after show().
    ProcessUntil([] { return false; }, 200);
    EXPECT_EQ(m_pane->width(), CStatusDlg::kWidth);
    // Both rectangles are mapped into window coordinates so their edges can be compared in one
    // frame.
    const QRect pane(m_pane->mapTo(m_window.get(), QPoint(0, 0)), m_pane->size());
    const QRect tabs(m_window->Tabs()->mapTo(m_window.get(), QPoint(0, 0)), m_window->Tabs()->size());
    EXPECT_GE(pane.left(), tabs.right()) << "the pane stands right of the tabs";
    EXPECT_LE(pane.right(), m_window->width()) << "and within the window";
    EXPECT_GT(tabs.width(), 600);
    // The property table must get at least half the height it asks for, even in the small window.
    EXPECT_GE(m_pane->PropertyList()->height(), m_pane->PropertyList()->sizeHint().height() / 2);
    EXPECT_GT(Interfaces()->height(), 60) << "room for the interface rows";

    QStringList headers;
    for (int i = 0; i < Interfaces()->columnCount(); ++i) headers << Interfaces()->horizontalHeaderItem(i)->text();
    EXPECT_EQ(headers, (QStringList{"Enable", "#", "Interface"}));
    EXPECT_TRUE(Interfaces()->showGrid());
    // The fourth row has an empty label; it is the row addressed as kEmptyRow.
    const char* const properties[] = {"Current Connections", "Max Connections", "Listen Port", "", "Allow Logins"};
    // Asserted first, so the loop below never asks for a row that is not there.
    ASSERT_EQ(m_pane->PropertyList()->rowCount(), 5);
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(m_pane->PropertyList()->item(row, 0)->text(), properties[row]) << "row " << row;
    EXPECT_EQ(m_pane->PropertyList()->horizontalHeaderItem(0)->text(), "Property");
    EXPECT_EQ(m_pane->PropertyList()->horizontalHeaderItem(1)->text(), "Value");
    // Before any start the table is disabled, so the check boxes cannot be used.
    EXPECT_FALSE(Interfaces()->isEnabled()) << "before the server starts";
    m_window->hide();
}

TEST_F(StatusPaneTest, TheRowsFollowTheServersInterfacesThroughStopAndStart) {
    std::vector<int32_t> ids;
    // Three steps on one window: a plain start, a stop checked for its cleared state and then a
    // start, and a restart with no check in between.
    for (const char* step : {"start", "stop then start", "restart"}) {
        SCOPED_TRACE(step);
        if (std::string(step) == "stop then start") {
            m_window->StopServer();
            // The table is disabled at once on stop, while the rows leave only through the event
            // loop, hence the wait.
            EXPECT_FALSE(Interfaces()->isEnabled()) << "disabled on stop";
            EXPECT_TRUE(ProcessUntil([&] { return Interfaces()->rowCount() == 0; })) << "the rows go with the interfaces";
            // -1 means no interface is on display; the caption and the port value are cleared with
            // it.
            EXPECT_EQ(m_pane->DisplayedInterface(), -1);
            EXPECT_EQ(m_pane->Caption()->text(), "");
            EXPECT_EQ(Property(CStatusDlg::kListenPortRow), "");
            m_window->StartServer();
        } else if (std::string(step) == "restart") {
            m_window->RestartServer();
        } else {
            m_window->StartServer();
        }
        ASSERT_TRUE(m_window->IsServerStarted());
        EXPECT_TRUE(Interfaces()->isEnabled());
        const int32_t id = WaitForOneCheckedRow();
        ASSERT_NE(id, -1) << "rows: " << Interfaces()->rowCount();
        // Each new id is compared with all earlier ones, so a start that reused an id would fail.
        for (int32_t earlier : ids) EXPECT_NE(id, earlier) << "each start makes new interfaces";
        ids.push_back(id);
        EXPECT_EQ(Interfaces()->item(0, CStatusDlg::kIdColumn)->text(), QString::number(id));
        EXPECT_EQ(Interfaces()->item(0, CStatusDlg::kAddressColumn)->text(), "127.0.0.1");
        EXPECT_EQ(m_pane->DisplayedInterface(), id) << "the first interface goes on display";
        EXPECT_EQ(m_pane->Caption()->text(), "127.0.0.1");
        CInterfaceMsg record;
        // The interface record gives the connection limit the pane should show.
        ASSERT_TRUE(GetInterfaces()->GetRecord(id, record));
        EXPECT_EQ(Property(CStatusDlg::kCurrentConnectionsRow), "0");
        EXPECT_EQ(Property(CStatusDlg::kMaxConnectionsRow), QString::number(record.connectionLimit));
        // The port shown must be the one the listener actually bound.
        EXPECT_EQ(Property(CStatusDlg::kListenPortRow), QString::number(LoopbackPort())) << "the bound port";
        EXPECT_EQ(Property(CStatusDlg::kEmptyRow), "");
        // After every start the logins are allowed and the box is checked, since no step in this
        // test changes them.
        EXPECT_EQ(Property(CStatusDlg::kAllowLoginsRow), "Yes");
        EXPECT_EQ(AllowLogins()->checkState(), Qt::Checked);
    }
}

TEST_F(StatusPaneTest, TheLogShowsTheInterfacesAndTheSystem) {
    // The two cases differ only in whether a unit file exists in the folder the environment
    // variable points at.
    struct Case {
        bool installed;
        const char* serviceLine;
    };
    const Case cases[] = {{false, nullptr}, {true, "Installed as a service - not started from the SCM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed ? "service installed" : "no service");
        // A new folder per case; in the first case it stays empty, so no service is found.
        CSandbox units;
        if (c.installed) units.Write("vantrell.service", "[Unit]\n");
        // Set before StartServer, so the start sees this case's folder.
        CScopedEnv unitFolder("VANTRELL_UNIT_DIR", units.Path());
        // Cleared so lines logged by an earlier case cannot satisfy this case's checks.
        m_window->LogList()->clear();
        m_window->StartServer();
        ASSERT_TRUE(m_window->IsServerStarted());
        const int32_t id = WaitForOneCheckedRow();
        ASSERT_NE(id, -1);
        const QString listening =
            QString("Interface %1 listening at 127.0.0.1 on port %2").arg(id).arg(LoopbackPort());
        const QString started = QString("Vantrell FTP Server started on '%1'")
                                    .arg(QString::fromStdString(GetServer().GetHostName()));
        // The lines arrive through the event loop, so both are waited for rather than checked
        // once.
        EXPECT_TRUE(ProcessUntil([&] { return LogHas(listening) && LogHas(started); })) << listening.toStdString();
        // The expected system lines are built from the same calls, so the test needs no knowledge
        // of the machine.
        const CProcessorId processor = ReadProcessorId();
        EXPECT_TRUE(LogHas(QString::fromStdString(
            "System: " + ProcessorName(processor.vendor, processor.family, processor.model))));
        EXPECT_TRUE(LogHas(QString("Number of Processors: %1").arg(GetSystemInfo().GetProcessorCount())));
        EXPECT_TRUE(LogHas(QString::fromStdString("Operating System: " + GetSystemInfo().GetDescription())));
        EXPECT_FALSE(GetServer().GetHostName().empty());
        EXPECT_EQ(LogHas("Installed as a service - not started from the SCM"), c.serviceLine != nullptr);
        // In neither case is the window the service, so the "started from the SCM" line must never
        // appear.
        EXPECT_FALSE(LogHas("Installed as a service - started from the SCM")) << "the window never is the service";

        // Stopping ends each case so the next StartServer begins from a stopped server; the
        // shutdown line carries the same interface id.
        m_window->StopServer();
        const QString shutting = QString("Shutting down local Interface %1 located at 127.0.0.1").arg(id);
        EXPECT_TRUE(ProcessUntil([&] { return LogHas(shutting); })) << shutting.toStdString();
    }
}

TEST_F(StatusPaneTest, UncheckingStopsTheInterfaceAndEndsItsConnectionCheckingStartsItAgain) {
    m_window->StartServer();
    const int32_t id = WaitForOneCheckedRow();
    ASSERT_NE(id, -1);
    // A zero port would mean nothing is listening; the client needs the bound port.
    const unsigned port = LoopbackPort();
    ASSERT_NE(port, 0u);
    // Logs in far enough to be a connection, then reads until the server
    // closes the connection (or 20 seconds pass).
    const std::string script =
        "import ftplib, socket, sys\n"
        "out = open(sys.argv[2], 'w')\n"
        "ftp = ftplib.FTP()\n"
        "ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
        "ftp.sendcmd('USER carol')\n"
        "try:\n"
        "    while ftp.file.readline():\n"
        "        pass\n"
        "    out.write('ended')\n"
        "except socket.timeout:\n"
        "    out.write('still connected')\n"
        "except OSError:\n"
        "    out.write('ended')\n";
    QTreeWidget* connections = m_window->ConnectionsList();
    QString connectionId;
    // The callback runs on the GUI thread while the client holds its connection open, so the pane
    // and list can be read and the box cleared mid-session.
    const std::string result = RunClient("held", script, port, [&] {
        // Waits for one connection row whose user is "carol", the name the client sent with USER.
        const bool connected = ProcessUntil([&] {
            return connections->topLevelItemCount() == 1 &&
                   connections->topLevelItem(0)->text(CMainWindow::kUserColumn) == "carol";
        });
        EXPECT_TRUE(connected);
        // Without a connection the box is left checked; the client then times out and writes
        // "still connected".
        if (!connected) return;
        // The id is read before the box is cleared, because clearing removes the row.
        connectionId = connections->topLevelItem(0)->text(CMainWindow::kIdColumn);
        EXPECT_EQ(Property(CStatusDlg::kCurrentConnectionsRow), "1") << "the new connection is counted";
        // The operator clears the check box.
        Interfaces()->item(0, CStatusDlg::kEnableColumn)->setCheckState(Qt::Unchecked);
    });
    // "ended" means the server closed the socket; a 20-second timeout would have written "still
    // connected".
    EXPECT_EQ(result, "ended");
    EXPECT_TRUE(ProcessUntil([&] { return connections->topLevelItemCount() == 0; }));
    // The interface is stopped on the server's side, which can take a while, so it is waited for
    // with a 20-second limit.
    EXPECT_TRUE(GetServer().WaitForInterfaces(20000));
    EXPECT_EQ(LoopbackPort(), 0u) << "the interface no longer listens";
    // The row stays in the table with its box cleared; stopping an interface does not remove it.
    EXPECT_EQ(Interfaces()->item(0, CStatusDlg::kEnableColumn)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(ProcessUntil([&] {
        return LogHas(QString("Shutting down local Interface %1 located at 127.0.0.1").arg(id));
    }));
    // The termination line must sit under the id captured above, not just anywhere in the log.
    EXPECT_TRUE(LogHas("Connection terminated.", connectionId)) << "logged under the connection's id";
    EXPECT_EQ(Property(CStatusDlg::kCurrentConnectionsRow), "0");

    // Checked again, it listens and takes clients.
    Interfaces()->item(0, CStatusDlg::kEnableColumn)->setCheckState(Qt::Checked);
    EXPECT_TRUE(GetServer().WaitForInterfaces(20000));
    // The port is read again because the restarted listener may bind a different one; the log
    // check below uses this new port.
    const unsigned again = LoopbackPort();
    ASSERT_NE(again, 0u);
    EXPECT_EQ(Interfaces()->item(0, CStatusDlg::kEnableColumn)->checkState(), Qt::Checked);
    // "220" is the FTP reply code of a welcome line, so only the first three characters are
    // compared.
    EXPECT_EQ(RunClient("again", kGreetingClient, again).substr(0, 3), "220");
    EXPECT_TRUE(ProcessUntil([&] {
        return LogHas(QString("Interface %1 listening at 127.0.0.1 on port %2").arg(id).arg(again));
    }));
}

TEST_F(StatusPaneTest, AllowLoginsDecidesWhetherTheNextClientIsServed) {
    m_window->StartServer();
    const int32_t id = WaitForOneCheckedRow();
    ASSERT_NE(id, -1);
    const unsigned port = LoopbackPort();
    ASSERT_NE(port, 0u);
    struct Case {
        Qt::CheckState state;
        const char* shown;
        const char* reply;
    };
    // The order No, Yes, No shows the setting switching both ways on one interface; the last case
    // checks only the "421 " reply code.
    const Case cases[] = {{Qt::Unchecked, "No", "421 Not currently accepting logins at this address."},
                          {Qt::Checked, "Yes", "220"},
                          {Qt::Unchecked, "No", "421 "}};
    // Each client writes its own output file, so an earlier client's output is never read back.
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        AllowLogins()->setCheckState(c.state);
        EXPECT_EQ(Property(CStatusDlg::kAllowLoginsRow), c.shown);
        // The registry is checked with no event processing in between, so the change must be
        // written by setCheckState itself.
        EXPECT_EQ(GetInterfaces()->GetAllowLogin(id), c.state == Qt::Checked) << "written at once";
        const std::string greeting = RunClient("client" + std::to_string(run++), kGreetingClient, port);
        // A prefix comparison, so the welcome text after "220" may be anything.
        EXPECT_EQ(greeting.substr(0, std::string(c.reply).size()), c.reply) << greeting;
    }
}

TEST_F(StatusPaneTest, AnInterfaceThatCannotStartIsLoggedAndLeftUnchecked) {
    m_window->StartServer();
    ASSERT_NE(WaitForOneCheckedRow(), -1);
    // A row for an interface the server does not have.
    CInterfaceMsg unknown;
    // Id 9999 names no interface on the server; the row is made only in the pane.
    unknown.interfaceId = 9999;
    unknown.address = CIPAddress("127.0.0.2");
    unknown.active = 0;
    // Added straight to the pane, bypassing the server, so checking its box has nothing to start.
    m_pane->AddInterface(unknown);
    const int row = m_pane->FindRow(9999);
    ASSERT_GE(row, 0);
    Interfaces()->item(row, CStatusDlg::kEnableColumn)->setCheckState(Qt::Checked);
    // The box is undone within the same call, while the log line arrives through the event loop
    // and is waited for.
    EXPECT_EQ(Interfaces()->item(row, CStatusDlg::kEnableColumn)->checkState(), Qt::Unchecked) << "the check is undone";
    EXPECT_TRUE(ProcessUntil([&] { return LogHas("Unable to start interface 9999"); }));

    // A connection reported on it finds no interface.
    m_window->OnServerMessage(CInsertUserMsg(777, 9999, CIPAddress("127.0.0.1"), CIPAddress(), CIPAddress(), -1));
    EXPECT_TRUE(ProcessUntil([&] { return LogHas("Error inserting user: Unable to locate interface"); }));

    // Its removal takes the row; the interface on display stays.
    const int32_t displayed = m_pane->DisplayedInterface();
    CInterfaceDeletedMsg deleted(unknown);
    m_window->OnServerMessage(deleted);
    EXPECT_EQ(m_pane->FindRow(9999), -1);
    // Only the unknown row goes; the server's own interface row remains.
    EXPECT_EQ(Interfaces()->rowCount(), 1);
    EXPECT_EQ(m_pane->DisplayedInterface(), displayed);
}

}  // namespace
