// The control connection: bytes from a client through a real socket pair into
// a CUser's receive loop, which frames them into lines, splits each line and
// dispatches it, before and after a login.
//
// Input: one byte choosing the session (not logged in, a multi-root account,
// a single-root account, the anonymous account; secure control required or
// not), then what the client sends. Every byte the server sends back must be
// whole reply lines: a CR only before an LF and an LF only after a CR, so that
// no client byte can end a reply early and forge the next one.
//
// Three kinds of line are taken out before the bytes are sent, because they
// wait on something this harness has no part in: PASS (a failed login is held
// back for seconds; the harness logs in itself), PASV/EPSV (they wait for a
// data connection) and PORT/EPRT (they have a target of their own). TLS is
// not initialised, so AUTH is answered as on a server without a certificate.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "accounts/Profiles.h"
#include "core/UIThread.h"
#include "ftp/CommandLine.h"
#include "ftp/User.h"

namespace {

std::string g_ftp;
CUIThread* g_thread = nullptr;

// The accounts as every run starts with them (SITE PSWD may have changed a
// password).
void InstallAccounts() {
    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
    profiles.ClearProfiles();
    UserProfile alice("alice", "secret", 0, -1, 0, 0);
    alice.AddDirectory("pub", g_ftp + "/pub", 0x9F);
    alice.AddDirectory("Incoming", g_ftp + "/incoming", 0x9F);
    profiles.AddProfile(alice);
    UserProfile sam("sam", "s4m", 0, -1, 1, 0);
    sam.AddDirectory("files", g_ftp, 0x9F);
    profiles.AddProfile(sam);
    UserProfile anonymous("anonymous", "", 1, -1, 1, 0);
    anonymous.AddDirectory("pub", g_ftp + "/pub", AllowDownload);
    profiles.AddProfile(anonymous);
}

// The folder tree as every run starts with it.
void InstallTree() {
    fuzz::RemoveTree(g_ftp);
    for (const char* folder : {"", "/pub", "/pub/sub", "/incoming"})
        fuzz::Check(::mkdir((g_ftp + folder).c_str(), 0755) == 0, "the account folders can be made", g_ftp);
    fuzz::WriteFile(g_ftp + "/pub/readme.txt", "hello\n");
    fuzz::WriteFile(g_ftp + "/incoming/a b.txt", "x");
}

// Whether a line must not reach the server in this harness (see above).
bool Held(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::string command, argument;
    if (SplitCommandLine(text, command, argument) != LineFault::None) return false;
    for (const char* word : {"PASS", "PASV", "P@SV", "EPSV", "PORT", "EPRT"})
        if (command == word) return true;
    return false;
}

std::string Filter(const std::string& bytes) {
    std::string out;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string line = bytes.substr(start, end - start);
        if (!Held(line.back() == '\n' ? line.substr(0, line.size() - 1) : line)) out += line;
        start = end;
    }
    return out;
}

void Login(CUser& user, const char* name, const char* password) {
    std::string command = "USER", argument = name;
    user.HandleRequest(command, argument);
    command = "PASS";
    argument = password;
    user.HandleRequest(command, argument);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    g_ftp = fuzz::ScratchFolder() + "/ftp";
    // A connection thread that is never resumed: the connection only uses its
    // shutdown event and its activity marks.
    g_thread = new CUIThread(nullptr);
    fuzz::Check(g_thread->Create(), "the connection thread can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const uint8_t session = input.Byte();
    const std::string bytes = Filter(input.Rest());
    InstallAccounts();
    InstallTree();
    g_thread->GetShutdownEvent()->Reset();

    int pair[2];
    fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "a socket pair can be made");
    std::string received;
    {
        CUser user(*g_thread);
        fuzz::Check(user.Attach(pair[0]), "the connection takes its socket");
        user.Initialize(1, CIPAddress(), CIPAddress("127.0.0.1"), (session & 4) != 0, false, true);

        // The client: one thread sends everything and ends its side, another
        // reads every reply until the server's side closes.
        std::thread reader([&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(pair[1], buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<size_t>(n));
            }
        });
        std::thread writer([&] {
            size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t n = ::send(pair[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(pair[1], SHUT_WR);
        });

        switch (session & 3) {
        case 1: Login(user, "alice", "secret"); break;
        case 2: Login(user, "sam", "s4m"); break;
        case 3: Login(user, "anonymous", "guest@"); break;
        default: break;
        }
        // Every read serves at least one byte, so the loop ends with the
        // client's end of stream; the bound only guards the harness.
        for (size_t reads = 0; reads <= bytes.size() + 1 && user.ReceiveData(); ++reads) {
        }
        writer.join();
        user.CloseConnection();
        reader.join();
    }
    ::close(pair[1]);
    // VANTRELL_FUZZ_SHOW=1 prints what the client got (to look at one input).
    if (std::getenv("VANTRELL_FUZZ_SHOW")) std::fprintf(stderr, "%s", received.c_str());

    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i] == '\r')
            fuzz::Check(i + 1 < received.size() && received[i + 1] == '\n', "a CR in a reply ends its line",
                        received.substr(i > 80 ? i - 80 : 0, 120));
        if (received[i] == '\n')
            fuzz::Check(i > 0 && received[i - 1] == '\r', "an LF in a reply ends its line",
                        received.substr(i > 80 ? i - 80 : 0, 120));
    }
    fuzz::Check(received.empty() || received.compare(received.size() - 2, 2, "\r\n") == 0,
                "the replies end with a whole line", received.substr(received.size() > 120 ? received.size() - 120 : 0));
    return 0;
}
