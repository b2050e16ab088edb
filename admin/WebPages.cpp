#include "admin/WebPages.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"

namespace webpages {

namespace {

std::string ReadTemplate(const std::string& webFolder, const char* name) {
    std::ifstream in(platform::JoinPath(webFolder, name), std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string SectionBox(const std::string& title) {
    return "<TABLE class=moduleTable cellSpacing=0 cellPadding=3 width='100%' border=0>"
           "<TBODY>"
           "<TR>"
           "   \t<TD class=moduleHeader height=20>" +
           title +
           "</TD>"
           "</TR>"
           "<TR>"
           "\t<TD bgcolor = '#FFFFE6' class=moduleBody>"
           "\t<p>"
           " \t</p>"
           "\t</TD>"
           "</TR>"
           "</TBODY>"
           "</TABLE>"
           "<HR>"
           "<BR>";
}

std::string Cut(std::string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

std::string ConnectionsTable(CServerImpl& server) {
    std::string html =
        "<form action='/connection'>"
        "<TABLE class=moduleTable cellSpacing=0 cellPadding=3 width='90%' border=0>"
        "        <TBODY>"
        "        <TR>"
        "            <TD class=moduleHeader ></TD><TD class=moduleHeader height=20>Currently Connected Users</TD>"
        "<TD class=moduleHeader></TD><TD class=moduleHeader></TD><TD class=moduleHeader></TD>"
        "        </TR>"
        "        <TR>"
        "\t\t\t<TD class=moduleBody></TD>"
        "\t\t\t<TD class=moduleBody>ID</TD>"
        "\t\t\t<TD class=moduleBody>Interface</TD>"
        "\t\t\t<TD class=moduleBody>Username</TD>"
        "\t\t\t<TD class=moduleBody>IP Address</TD>"
        "        </TR>";
    std::vector<CConnectedUser> users;
    server.GetConnectedUserList(users);
    int row = 1;
    for (const CConnectedUser& user : users) {
        const std::string cell = (row % 2 == 1) ? "<td>" : "<td bgcolor = '#FFFFE6'>";
        const std::string id = std::to_string(user.connectionId);
        std::string line = "<tr>" + cell + "<input type='checkbox' name='ID' value='" + id + "'></td>" + cell + id +
                           "</td>" + cell + std::to_string(user.interfaceId) + "</td>" + cell +
                           HtmlEscape(user.userName) + "</td>" + cell + HtmlEscape(user.clientAddress) +
                           "</td></tr>";
        html += Cut(line, 2047);
        ++row;
    }
    html +=
        "        </TBODY>"
        "    </TABLE>"
        "<input type='submit' name='Submit' value='Terminate Connection'>"
        "</form>";
    return html;
}

std::string PermissionMarks(uint32_t permissions) {
    static const struct {
        uint32_t bit;
        char mark;
    } marks[] = {{0x01, 'D'}, {0x02, 'U'}, {0x04, 'R'}, {0x08, 'X'}, {0x10, 'C'}, {0x80, 'H'}};
    std::string text;
    for (const auto& m : marks) text += (permissions & m.bit) ? m.mark : ' ';
    return text;
}

}  // namespace

std::string CQuery::Get(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

CQuery ParseQuery(const std::string& query) {
    CQuery result;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && eq > 0 && eq + 1 < pair.size()) {
            const std::string name = UrlDecode(pair.substr(0, eq));
            const std::string value = UrlDecode(pair.substr(eq + 1));
            if (name == "ID") result.ids.push_back(value);
            result.fields[name] = value;
        }
        start = end + 1;
    }
    return result;
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string FillTemplate(const std::string& format, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            if (next < values.size()) out += values[next];
            ++next;
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

bool ResolveStaticPath(const std::string& webFolder, const std::string& requestPath, std::string& file) {
    std::string relative = requestPath;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty() || relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    file = platform::JoinPath(webFolder, relative);
    return true;
}

std::string BuildIndexPage(CServerImpl& server, const std::string& webFolder) {
    std::string page = ReadTemplate(webFolder, "index.begin.template");
    page += SectionBox("Main");
    if (server.IsServerStarted()) {
        page +=
            "<p><br><table border=1><TR><TD>Vantrell FTP Server is <span style='color=green'>Online</span></TD>"
            "</TR></table><br><br><br>";
        page += ConnectionsTable(server);
    } else {
        page += "<br>Vantrell FTP Server is <span style='color=red'>Offline</span>.<br><br><br>";
    }
    page += ReadTemplate(webFolder, "index.end.template");
    return page;
}

void HandleConnectionAction(CServerImpl& server, const std::string& query) {
    const CQuery fields = ParseQuery(query);
    if (!server.IsServerStarted() || fields.Get("Submit") != "Terminate Connection") return;
    for (const std::string& id : fields.ids) {
        char* end = nullptr;
        const long value = std::strtol(id.c_str(), &end, 10);
        if (end == id.c_str()) continue;
        server.TerminateConnection(static_cast<int32_t>(value));
    }
}

std::string BuildUserManagerPage(CServerImpl& server, const std::string& webFolder, const std::string& query) {
    std::string page = ReadTemplate(webFolder, "index.begin.template");
    page += SectionBox("User Manager");
    const std::string foot = ReadTemplate(webFolder, "index.end.template");
    if (!server.IsServerStarted()) {
        page += "<p><br>Vantrell FTP Server is <span style='color=red'>Offline</span>.<br><br><br></p>";
        return page + foot;
    }
    const CQuery fields = ParseQuery(query);
    const std::string user = fields.Get("User");
    const std::string submit = fields.Get("Submit");

    page += "<p><form method='get' action='/getuser'>";
    page += "User List: ";
    page += "<select name='User' size='5'>";
    std::vector<std::string> names;
    server.GetUserList(names);
    for (const std::string& name : names) {
        const std::string escaped = HtmlEscape(name);
        page += Cut("<option value='" + escaped + "'>" + escaped + "</option>", 2047);
    }
    page += "</select>";
    page += "<input type='submit' name='Submit' value='Get User'></form><br>";
    page += "<br>Currently selected user: <b>" + HtmlEscape(user) + "</b>";

    const std::string form = ReadTemplate(webFolder, "usermanager.createuser.template");
    if (submit == "Delete Root") {
        // nothing more
    } else if (submit == "Get User") {
        UserProfile profile;
        if (server.GetUserInformation(user, profile)) {
            std::string rows;
            for (const VirtualDirectory& root : profile.GetRoots()) {
                const std::string name = HtmlEscape(root.Name);
                rows += "<tr><td><input type='checkbox' name='DeleteRootCheck' value='" + name + "'></td>";
                rows += "<td class=moduleHeader height=20 bgcolor='#CCCCCC'>" + name + "</td>";
                rows += "<td>" + HtmlEscape(root.Path) + "</td>";
                rows += "<td>" + PermissionMarks(root.Permissions) + "</td>";
                rows += "</tr>";
            }
            const auto checked = [](int flag) { return std::string(flag ? "CHECKED" : ""); };
            page += Cut(FillTemplate(form, {HtmlEscape(profile.GetName()), "", "", checked(profile.GetAnonymous()),
                                            checked(profile.GetSimpleDirectories()), checked(profile.GetDisabled()),
                                            rows}),
                        form.size() + rows.size() + 512);
        }
    } else {
        page += Cut(FillTemplate(form, std::vector<std::string>(7)), form.size() + 128);
    }
    return page + foot;
}

}  // namespace webpages
