// Messages: kind numbers, copies made by the command queue, and the rules of
// the interface record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "platform/Time.h"

namespace {

// The sample record used throughout. Each change in the equality test sets one field to a value
// other than the one it has here, so the listed values must stay apart from those changes: for
// example listenPort may not be 21 and connectionLimit may not be 26.
CInterfaceMsg SampleRecord() {
    CInterfaceMsg record(1, 7, CIPAddress("192.168.1.10"), CIPAddress("203.0.113.5"), 2, 0, 1, 1, 1, 0, false,
                         2121, 25, 3, "ftp.example.org");
    // Set after construction, so the per-address limit differs from its default and takes part in
    // the equality and copy checks.
    record.connectionLimitPerAddress = 4;
    return record;
}

// Prints only the fields listed here, each tagged by name. Status comes first, before " id=", so
// the assignment test can cut the status off by searching for " id=".
void DescribeRecord(std::ostream& out, const CInterfaceMsg& m) {
    out << " status=" << m.status << " id=" << m.interfaceId << " addr=" << m.address.GetText()
        << " pasv=" << m.passiveAddress.GetText() << " mode=" << m.passiveMode << " active=" << m.active
        << " sc=" << m.requiresSecureControl << " sd=" << m.requiresSecureData << " user=" << m.userSpecified
        << " login=" << m.allowLogin << " noext=" << m.dontUseExternalIPForLocal << " port=" << m.listenPort
        << " limit=" << m.connectionLimit << " cur=" << m.currentConnections << " dns=" << m.passiveHostName
        << " perAddress=" << m.connectionLimitPerAddress;
}

// Every field of a message as text, so that two messages can be compared
// field by field whatever their class.
std::string Describe(const CComMsg& msg) {
    std::ostringstream out;
    // typeid gives the dynamic class, so two messages of different classes never describe alike
    // even when their fields agree.
    out << typeid(msg).name() << " conn=" << msg.GetConnectionId() << " kind=" << msg.GetKind();
    // The casts are not exclusive. Every branch whose class is a base of the message adds its
    // fields, so the interface subclasses all reach DescribeRecord through the CInterfaceMsg
    // branch.
    if (auto* m = dynamic_cast<const CLogInfoMsg*>(&msg)) out << " text=" << m->text << " cat=" << m->category;
    if (auto* m = dynamic_cast<const CLastCommandMsg*>(&msg)) out << " cmd=" << m->command;
    if (auto* m = dynamic_cast<const CInsertUserMsg*>(&msg))
        out << " if=" << m->interfaceId << " client=" << m->clientAddress.GetText()
            << " pasv=" << m->passiveAddress.GetText() << " local=" << m->interfaceAddress.GetText()
            << " sock=" << m->socket;
    if (auto* m = dynamic_cast<const CRemoveUserMsg*>(&msg)) out << " if=" << m->interfaceId;
    if (auto* m = dynamic_cast<const CModifyUserNameMsg*>(&msg)) out << " user=" << m->userName;
    if (auto* m = dynamic_cast<const CConnectionChangeMsg*>(&msg)) out << " secure=" << int(m->secure);
    if (auto* m = dynamic_cast<const CCommandUpdateMsg*>(&msg)) out << " status=" << m->status;
    if (auto* m = dynamic_cast<const CLoginStatusMsg*>(&msg)) out << " user=" << m->userName << " ok=" << m->success;
    if (auto* m = dynamic_cast<const CUpdateProgressMsg*>(&msg)) out << " pos=" << m->position;
    if (auto* m = dynamic_cast<const CModifyStatMsg*>(&msg)) out << " stat=" << m->statistic << " amount=" << m->amount;
    if (auto* m = dynamic_cast<const CNewHostnameMsg*>(&msg)) out << " host=" << m->hostName;
    if (auto* m = dynamic_cast<const CNewWANAddressMsg*>(&msg)) out << " wan=" << m->address << " force=" << m->force;
    if (auto* m = dynamic_cast<const CInterfaceMsg*>(&msg)) DescribeRecord(out, *m);
    if (auto* m = dynamic_cast<const CAddressBlockedMsg*>(&msg)) out << " blocked=" << m->address.GetText();
    if (auto* m = dynamic_cast<const CListenerThreadMsg*>(&msg))
        out << " cmd=" << m->command << " param=" << m->parameter << " thread=" << m->listenerThread;
    if (auto* m = dynamic_cast<const CNewTransferMsg*>(&msg))
        out << " user=" << m->userName << " path=" << m->filePath << " size=" << m->fileSize
            << " offset=" << m->startOffset << " flag=" << m->flag << " dir=" << m->direction;
    return out.str();
}

// One message of every kind the command queue carries, with values that
// differ from the defaults. Texts are long enough to live on the heap.
std::vector<std::unique_ptr<CComMsg>> CopyableMessages() {
    // At 100 characters, each text in the resulting messages is built from a string longer than
    // any usual small-string buffer. A copy that shared or pointed into the original's storage
    // would then show up once the original is overwritten or freed.
    const std::string longText(100, 'x');
    std::vector<std::unique_ptr<CComMsg>> out;
    out.push_back(std::make_unique<CLastCommandMsg>(11, "RETR " + longText));
    out.push_back(std::make_unique<CInsertUserMsg>(12, 3, CIPAddress("10.0.0.9"), CIPAddress("203.0.113.5"),
                                                   CIPAddress("10.0.0.1"), 42));
    out.push_back(std::make_unique<CRemoveUserMsg>(13, 4));
    out.push_back(std::make_unique<CModifyUserNameMsg>(14, "alice-" + longText));
    out.push_back(std::make_unique<CConnectionChangeMsg>(15, 1));
    out.push_back(std::make_unique<CCommandUpdateMsg>(16, 1));
    out.push_back(std::make_unique<CLoginStatusMsg>(17, "bob-" + longText, 1));
    out.push_back(std::make_unique<CUpdateProgressMsg>(18, 0x123456789ull));
    out.push_back(std::make_unique<CModifyStatMsg>(19, 5, -1));
    out.push_back(std::make_unique<CNewHostnameMsg>("host-" + longText));
    // The five interface classes are each built from the same sample record, so they differ only
    // in class and kind.
    out.push_back(std::make_unique<CInterfaceMsg>(SampleRecord()));
    out.push_back(std::make_unique<CInterfaceDeletedMsg>(SampleRecord()));
    out.push_back(std::make_unique<CNewInterfaceMsg>(SampleRecord()));
    out.push_back(std::make_unique<CAddInterfaceMsg>(SampleRecord()));
    out.push_back(std::make_unique<CRemoveInterfaceMsg>(SampleRecord()));
    out.push_back(std::make_unique<CNewTransferMsg>(20, "carol", "/srv/" + longText, 1ull << 40, 4096, 1, 1));
    out.push_back(std::make_unique<CEndTransferMsg>(21));
    // CTimerMsg has no fields of its own, so only its class, kind and creation time are compared.
    out.push_back(std::make_unique<CTimerMsg>());
    out.push_back(std::make_unique<CAddressBlockedMsg>(22, CIPAddress("198.51.100.7")));
    return out;
}

// Checks that the kind depends only on the class and not on which constructor ran. The last three
// cases repeat classes through their value constructors, and the kinds must match the
// default-built ones.
TEST(ComMsg, EveryClassFixesItsKind) {
    struct Case {
        int32_t kind;
        std::function<std::unique_ptr<CComMsg>()> make;
    };
    // The kinds run one apart from 32869 up to 32892, except that nothing between 32881 and 32884
    // is expected here.
    const Case cases[] = {
        {32869, [] { return std::make_unique<CLogInfoMsg>(); }},
        {32870, [] { return std::make_unique<CLastCommandMsg>(); }},
        {32871, [] { return std::make_unique<CInsertUserMsg>(); }},
        {32872, [] { return std::make_unique<CRemoveUserMsg>(); }},
        {32873, [] { return std::make_unique<CModifyUserNameMsg>(); }},
        {32874, [] { return std::make_unique<CConnectionChangeMsg>(); }},
        {32875, [] { return std::make_unique<CCommandUpdateMsg>(); }},
        {32876, [] { return std::make_unique<CLoginStatusMsg>(); }},
        {32877, [] { return std::make_unique<CUpdateProgressMsg>(); }},
        {32878, [] { return std::make_unique<CModifyStatMsg>(); }},
        {32879, [] { return std::make_unique<CNewHostnameMsg>(); }},
        {32880, [] { return std::make_unique<CNewWANAddressMsg>(); }},
        {32881, [] { return std::make_unique<CInterfaceMsg>(); }},
        {32884, [] { return std::make_unique<CInterfaceDeletedMsg>(); }},
        {32885, [] { return std::make_unique<CNewInterfaceMsg>(); }},
        {32886, [] { return std::make_unique<CAddInterfaceMsg>(); }},
        {32887, [] { return std::make_unique<CRemoveInterfaceMsg>(); }},
        {32888, [] { return std::make_unique<CListenerThreadMsg>(); }},
        {32889, [] { return std::make_unique<CNewTransferMsg>(); }},
        {32890, [] { return std::make_unique<CEndTransferMsg>(); }},
        {32891, [] { return std::make_unique<CTimerMsg>(); }},
        {32892, [] { return std::make_unique<CAddressBlockedMsg>(); }},
        {32869, [] { return std::make_unique<CLogInfoMsg>(-1, "line", 4); }},
        {32872, [] { return std::make_unique<CRemoveUserMsg>(5, 6); }},
        {32886, [] { return std::make_unique<CAddInterfaceMsg>(SampleRecord()); }},
    };
    // Read before any message is built, so every creation time must fall between this value and a
    // reading taken after the message exists.
    const int64_t before = platform::NowSeconds();
    for (const auto& c : cases) {
        auto msg = c.make();
        EXPECT_EQ(msg->GetKind(), c.kind) << Describe(*msg);
        EXPECT_GE(msg->GetCreated(), before);
        EXPECT_LE(msg->GetCreated(), platform::NowSeconds());
    }
    // A bare base message has its own kind, one below the first subclass.
    EXPECT_EQ(CComMsg().GetKind(), 32868);
    // A default CInsertUserMsg must hold a socket of -1.
    EXPECT_EQ(CInsertUserMsg().socket, -1) << "a default message holds no descriptor";
}

TEST(ComMsg, CopiesByKindEqualTheOriginalAndOwnTheirTexts) {
    // The originals are built before the clock wait, so their creation times all fall in an
    // earlier second than the copies.
    auto originals = CopyableMessages();
    // Let the clock move on, so that a copy that took a new time would show.
    const int64_t built = platform::NowSeconds();
    while (platform::NowSeconds() == built) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<std::unique_ptr<CComMsg>> copies;
    std::vector<std::string> expected;
    for (const auto& original : originals) {
        // CopyByKind picks the copy from the runtime class of the message; the test only requires
        // a non-null result of the same class for each of these kinds.
        std::unique_ptr<CComMsg> copy = CCommandQueue::CopyByKind(*original);
        ASSERT_NE(copy, nullptr) << "kind " << original->GetKind() << " has a copy";
        EXPECT_NE(copy.get(), original.get());
        EXPECT_EQ(typeid(*copy), typeid(*original));
        EXPECT_EQ(copy->GetKind(), original->GetKind());
        // Combined with the wait above, equal times here mean the copy took the original's
        // timestamp rather than stamping a new one.
        EXPECT_EQ(copy->GetCreated(), original->GetCreated()) << "a copy keeps the creation time";
        EXPECT_LT(copy->GetCreated(), platform::NowSeconds());
        // Compared through Describe, so every field it prints must match, including the interface
        // fields reached through subclasses.
        EXPECT_EQ(Describe(*copy), Describe(*original));
        // Snapshot taken now, because the originals are changed and destroyed before the final
        // check.
        expected.push_back(Describe(*original));
        copies.push_back(std::move(copy));
    }
    // Overwrite and destroy the originals: the copies keep their own texts.
    for (auto& original : originals) {
        // Overwriting in place with a different length and content means a copy still reading the
        // original's buffer would no longer match its snapshot.
        if (auto* m = dynamic_cast<CLastCommandMsg*>(original.get())) m->command.assign(100, '#');
        if (auto* m = dynamic_cast<CModifyUserNameMsg*>(original.get())) m->userName.assign(100, '#');
    }
    // Destroying the originals frees their strings; any copy that kept a pointer into them would
    // fail the comparison below.
    originals.clear();
    for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(Describe(*copies[i]), expected[i]);
}

// These three classes are the ones left out of CopyableMessages. CopyByKind must return null for
// them rather than build a copy.
TEST(ComMsg, KindsThatNeverReachTheMainThreadHaveNoCopy) {
    EXPECT_EQ(CCommandQueue::CopyByKind(CLogInfoMsg(3, "line", 1)), nullptr);
    EXPECT_EQ(CCommandQueue::CopyByKind(CNewWANAddressMsg("203.0.113.1", 1)), nullptr);
    EXPECT_EQ(CCommandQueue::CopyByKind(CListenerThreadMsg(1, 0, nullptr)), nullptr);
}

// Pins every default the record's default constructor sets; a default record is active and allows
// login, but has no address set.
TEST(InterfaceRecord, DefaultsOfTheDefaultConstructor) {
    CInterfaceMsg m;
    EXPECT_EQ(m.GetKind(), 32881);
    EXPECT_EQ(m.GetConnectionId(), 0);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.interfaceId, -1);
    EXPECT_FALSE(m.address.IsSet());
    EXPECT_FALSE(m.passiveAddress.IsSet());
    EXPECT_EQ(m.passiveMode, 0);
    EXPECT_EQ(m.active, 1);
    EXPECT_EQ(m.requiresSecureControl, 0);
    EXPECT_EQ(m.requiresSecureData, 0);
    EXPECT_EQ(m.userSpecified, 0);
    EXPECT_EQ(m.allowLogin, 1);
    EXPECT_TRUE(m.dontUseExternalIPForLocal);
    EXPECT_EQ(m.listenPort, 0);
    EXPECT_EQ(m.connectionLimit, 0);
    EXPECT_EQ(m.currentConnections, 0);
    EXPECT_TRUE(m.passiveHostName.empty());
}

// Status, connection id and kind may differ without breaking equality, while each record field
// listed below must break it on its own.
TEST(InterfaceRecord, EqualityIgnoresStatusAndBaseFieldsOnly) {
    const CInterfaceMsg base = SampleRecord();

    CInterfaceMsg other = SampleRecord();
    other.status = 3;
    other.SetConnectionId(99);
    EXPECT_TRUE(base == other) << "status and connection id are not part of the record";
    // A removal request built from the record compares equal through the base class's operator, so
    // the kind plays no part.
    EXPECT_TRUE(base == CRemoveInterfaceMsg(base)) << "nor is the kind";

    using Change = std::function<void(CInterfaceMsg&)>;
    // Each entry changes exactly one field of a fresh sample and is tagged with the field's name,
    // so a failing case reports which field equality ignored.
    const std::pair<const char*, Change> changes[] = {
        {"interfaceId", [](CInterfaceMsg& m) { m.interfaceId = 8; }},
        {"address", [](CInterfaceMsg& m) { m.address = CIPAddress("192.168.1.11"); }},
        {"passiveAddress", [](CInterfaceMsg& m) { m.passiveAddress = CIPAddress("203.0.113.6"); }},
        {"passiveMode", [](CInterfaceMsg& m) { m.passiveMode = 1; }},
        {"active", [](CInterfaceMsg& m) { m.active = 1; }},
        {"requiresSecureControl", [](CInterfaceMsg& m) { m.requiresSecureControl = 0; }},
        {"requiresSecureData", [](CInterfaceMsg& m) { m.requiresSecureData = 0; }},
        {"userSpecified", [](CInterfaceMsg& m) { m.userSpecified = 0; }},
        {"allowLogin", [](CInterfaceMsg& m) { m.allowLogin = 1; }},
        {"dontUseExternalIPForLocal", [](CInterfaceMsg& m) { m.dontUseExternalIPForLocal = true; }},
        {"listenPort", [](CInterfaceMsg& m) { m.listenPort = 21; }},
        {"connectionLimit", [](CInterfaceMsg& m) { m.connectionLimit = 26; }},
        {"currentConnections", [](CInterfaceMsg& m) { m.currentConnections = 4; }},
        {"passiveHostName", [](CInterfaceMsg& m) { m.passiveHostName = "other.example.org"; }},
        {"connectionLimitPerAddress", [](CInterfaceMsg& m) { m.connectionLimitPerAddress = 0; }},
        {"implicitSSLPort", [](CInterfaceMsg& m) { m.implicitSSLPort = 990; }},
        {"downloadRateLimit", [](CInterfaceMsg& m) { m.downloadRateLimit = 1; }},
        {"uploadRateLimit", [](CInterfaceMsg& m) { m.uploadRateLimit = 1; }},
        {"anonymousDownloadRateLimit", [](CInterfaceMsg& m) { m.anonymousDownloadRateLimit = 1; }},
        {"anonymousUploadRateLimit", [](CInterfaceMsg& m) { m.anonymousUploadRateLimit = 1; }},
    };
    for (const auto& [field, change] : changes) {
        CInterfaceMsg changed = SampleRecord();
        change(changed);
        // Both operators are checked, so operator!= must stay the exact negation of operator== for
        // every field.
        EXPECT_FALSE(base == changed) << field;
        EXPECT_TRUE(base != changed) << field;
    }
}

// Assignment into a subclass copies the record and the base's connection id and creation time, but
// keeps the target's own status and kind.
TEST(InterfaceRecord, AssignmentCopiesAllButStatusAndKeepsTheTargetsKind) {
    CInterfaceMsg source = SampleRecord();
    source.SetConnectionId(77);

    CAddInterfaceMsg target;
    // Given a status other than the source's, so the check below can tell whether assignment
    // copied it.
    target.status = 2;
    target = source;
    EXPECT_TRUE(target == source);
    // Cutting each description at " id=" drops the class name, connection, kind and status, which
    // may differ, and compares everything from the interface id onward.
    EXPECT_EQ(Describe(target).substr(Describe(target).find(" id=")),
              Describe(source).substr(Describe(source).find(" id=")));
    EXPECT_EQ(target.status, 2) << "assignment leaves the status alone";
    EXPECT_EQ(target.GetConnectionId(), 77) << "the base's fields come along";
    EXPECT_EQ(target.GetCreated(), source.GetCreated());
    EXPECT_EQ(target.GetKind(), CAddInterfaceMsg::kKind) << "an add request stays an add request";

    // The copy constructor, unlike assignment, copies the status.
    CInterfaceMsg copy(source);
    // Unlike assignment, the copy constructor carries the status across.
    EXPECT_EQ(copy.status, source.status);
    EXPECT_TRUE(copy == source);

    // Building a request from a record takes the record but not its status.
    CRemoveInterfaceMsg request(source);
    EXPECT_EQ(request.GetKind(), CRemoveInterfaceMsg::kKind);
    EXPECT_EQ(request.status, 0);
    EXPECT_TRUE(request == source);

    // A record taken from a subclass is a plain record again.
    CInterfaceMsg plain(request);
    EXPECT_EQ(plain.GetKind(), CInterfaceMsg::kKind);
}

}  // namespace
