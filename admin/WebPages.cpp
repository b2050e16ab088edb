/*
 * Builds the administration pages as HTML strings from the web folder's head and foot templates,
 * fixed markup and what CServerImpl reports, and carries out the connection and account forms. Raw
 * query strings go through ParseQuery into a CQuery. The handlers read that CQuery and call the
 * server's connection or account operations. The page builders then read the server's state again,
 * so each page shows the outcome. Values taken from accounts, connections or the request are
 * passed through HtmlEscape before insertion. IsSameOriginRequest and BuildRefusedPage let a
 * caller refuse a cross-site request before any handler changes state.
 */
#include "admin/WebPages.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "accounts/AccountValidation.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace webpages {

namespace {

// Any read failure yields an empty string and the error code is discarded, so a missing template
// drops out of the page instead of failing the request.
std::string ReadTemplate(const std::string& webFolder, const char* name) {
    std::string text;
    int error = 0;
    if (platform::ReadWholeFile(platform::JoinPath(webFolder, name), text, error) != platform::FileState::Ok)
        return std::string();
    return text;
}

// Emits a titled header table with an empty body; the title goes in unescaped, and every caller
// here passes a fixed literal.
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

// Truncates to at most limit bytes, with no regard for markup or character boundaries; shorter
// text is returned unchanged.
std::string Cut(std::string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

// Builds one row per user from GetConnectedUserList. Each checkbox value is the connection id,
// which HandleConnectionAction later reads back from the repeated ID field.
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
        // Odd rows (1, 3, ...) get plain cells and even rows the shaded background, alternating
        // from the first user.
        const std::string cell = (row % 2 == 1) ? "<td>" : "<td bgcolor = '#FFFFE6'>";
        const std::string id = std::to_string(user.connectionId);
        std::string line = "<tr>" + cell + "<input type='checkbox' name='ID' value='" + id + "'></td>" + cell + id +
                           "</td>" + cell + std::to_string(user.interfaceId) + "</td>" + cell +
                           HtmlEscape(user.userName) + "</td>" + cell + HtmlEscape(user.clientAddress) +
                           "</td></tr>";
        // Each row is capped at 2047 bytes, so a very long escaped user name or address truncates
        // that row's markup.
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

// Maps each permission checkbox name of the account form to the bit it sets; HandleAccountForm ORs
// together the bits of every box present.
const struct {
    const char* field;
    uint32_t bit;
} kPermissionFields[] = {
    {"PermDownload", AllowDownload}, {"PermUpload", AllowUpload},
    {"PermRename", AllowRename},     {"PermDelete", AllowDelete},
    {"PermCreateDir", AllowDirectoryCreation}, {"PermShowHidden", AllowDisplayHidden},
};

// A nonzero flag gives the CHECKED attribute for a checkbox placeholder, and zero gives nothing.
std::string Checked(int flag) { return flag ? "CHECKED" : ""; }

// The user manager's page head and section box; with the server stopped,
// the whole page (the offline line and the foot) and false.
bool UserManagerHead(CServerImpl& server, const std::string& webFolder, std::string& page) {
    page = ReadTemplate(webFolder, "index.begin.template");
    page += SectionBox("User Manager");
    // Returning here keeps the user list and account form off the page while the server is down.
    if (server.IsServerStarted()) return true;
    page += "<p><br>Vantrell FTP Server is <span style='color=red'>Offline</span>.<br><br><br></p>";
    page += ReadTemplate(webFolder, "index.end.template");
    return false;
}

// "Currently selected user" and everything before it: the account list as a
// form that asks for one account.
std::string UserListForm(CServerImpl& server, const std::string& selected) {
    std::string html = "<p><form method='get' action='/getuser'>";
    html += "User List: ";
    html += "<select name='User' size='5'>";
    std::vector<std::string> names;
    server.GetUserList(names);
    for (const std::string& name : names) {
        const std::string escaped = HtmlEscape(name);
        // Each option is capped at 2047 bytes. The escaped name is both value and label, so the
        // Get User submit sends it back in User.
        html += Cut("<option value='" + escaped + "'>" + escaped + "</option>", 2047);
    }
    html += "</select>";
    html += "<input type='submit' name='Submit' value='Get User'></form><br>";
    html += "<br>Currently selected user: <b>" + HtmlEscape(selected) + "</b>";
    return html;
}

// Produces one character per table entry, in table order: the mark when its bit is set in
// permissions, a space when not. The result is therefore always six characters.
std::string PermissionMarks(uint32_t permissions) {
    static const struct {
        uint32_t bit;
        char mark;
    } marks[] = {{0x01, 'D'}, {0x02, 'U'}, {0x04, 'R'}, {0x08, 'X'}, {0x10, 'C'}, {0x80, 'H'}};
    std::string text;
    for (const auto& m : marks) text += (permissions & m.bit) ? m.mark : ' ';
    return text;
}

// The account form filled with an account and its directory rows.
std::string AccountForm(const std::string& form, const UserProfile& profile) {
    std::string rows;
    for (const VirtualDirectory& root : profile.GetRoots()) {
        const std::string name = HtmlEscape(root.Name);
        // All DeleteRootCheck boxes share one name; ParseQuery keeps every value in lists, and
        // Delete Root reads them with GetAll.
        rows += "<tr><td><input type='checkbox' name='DeleteRootCheck' value='" + name + "'></td>";
        rows += "<td class=moduleHeader height=20 bgcolor='#CCCCCC'>" + name + "</td>";
        rows += "<td>" + HtmlEscape(root.Path) + "</td>";
        rows += "<td>" + PermissionMarks(root.Permissions) + "</td>";
        rows += "</tr>";
    }
    // The seven values fill the template's %s placeholders in order: the name, two empty strings,
    // the anonymous, simple-directories and disabled flags as CHECKED marks, then the rows. The
    // cap is template plus rows plus 512 bytes for the rest.
    return Cut(FillTemplate(form, {HtmlEscape(profile.GetName()), "", "", Checked(profile.GetAnonymous()),
                                   Checked(profile.GetSimpleDirectories()), Checked(profile.GetDisabled()), rows}),
               form.size() + rows.size() + 512);
}

// "scheme://authority/..." split into the scheme (lower case) and the
// authority; false when `url` has no such form or names a user.
bool SplitUrl(const std::string& url, std::string& scheme, std::string& authority) {
    const size_t colon = url.find("://");
    // A colon at position 0 rejects a URL with an empty scheme such as '://host'.
    if (colon == std::string::npos || colon == 0) return false;
    scheme = url.substr(0, colon);
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An '@' means user info precedes the host, and such a URL is refused rather than parsed.
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    scheme = platform::LowerAscii(scheme);
    return true;
}

// Drops the scheme's default port so 'host:443' and 'host' compare equal. A secure 'a.b:443'
// becomes 'a.b', while ':443' alone is kept because the size must exceed the suffix.
std::string WithoutDefaultPort(std::string authority, bool secure) {
    const std::string port = secure ? ":443" : ":80";
    if (authority.size() > port.size() && authority.compare(authority.size() - port.size(), port.size(), port) == 0)
        authority.resize(authority.size() - port.size());
    return authority;
}

// The first item of a comma-separated header (the one the first proxy
// set), without spaces.
std::string FirstListItem(const std::string& value) {
    std::string item = value.substr(0, value.find(','));
    const size_t start = item.find_first_not_of(" \t");
    const size_t end = item.find_last_not_of(" \t");
    // An empty header or an item of only spaces yields an empty string; for example, ' a.b , c.d'
    // gives 'a.b'.
    return start == std::string::npos ? std::string() : item.substr(start, end - start + 1);
}

bool SameOrigin(const std::string& url, const std::string& host, bool secure) {
    std::string scheme, authority;
    if (!SplitUrl(url, scheme, authority) || host.empty()) return false;
    if (scheme != (secure ? "https" : "http")) return false;
    return strcasecmp(WithoutDefaultPort(authority, secure).c_str(), WithoutDefaultPort(host, secure).c_str()) == 0;
}


}  // namespace

// A missing name returns an empty string. ParseQuery never stores an empty value, so for its
// results an empty Get means the name was absent.
std::string CQuery::Get(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Values come in the order they appeared in the query; a missing name gives an empty vector.
std::vector<std::string> CQuery::GetAll(const std::string& name) const {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>() : it->second;
}

// Turns '+' into a space and '%' followed by two hex digits into that byte; any other '%' is
// copied as is. For example, 'a+b%2Fc%zz' gives 'a b/c%zz'.
std::string UrlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && platform::HexDigitValue(text[i + 1]) >= 0 &&
                   platform::HexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 + platform::HexDigitValue(text[i + 2]));
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits on '&' and takes each pair's first '='. A pair needs a name and a nonempty value, so
// 'a=&=b&c' contributes nothing. Decoding happens after the split, so an encoded '%26' or '%3D'
// cannot break a pair.
CQuery ParseQuery(const std::string& query) {
    CQuery result;
    size_t start = 0;
    // The <= lets the last segment, or the whole string when it has no '&', be read. On an empty
    // query, one empty segment is examined and skipped.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && eq > 0 && eq + 1 < pair.size()) {
            const std::string name = UrlDecode(pair.substr(0, eq));
            const std::string value = UrlDecode(pair.substr(eq + 1));
            // ID is the connection checkbox name; its values are also kept apart, in order, for
            // HandleConnectionAction.
            if (name == "ID") result.ids.push_back(value);
            result.fields[name] = value;
            result.lists[name].push_back(value);
        }
        start = end + 1;
    }
    return result;
}

// Replaces the five characters special in HTML text and quoted attributes with entities; all other
// bytes, including non-ASCII ones, pass through unchanged.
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
            // next advances even past the last value, so each surplus placeholder becomes empty
            // instead of reusing a value; 'a%sb%s' with {'x'} gives 'axb'.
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

// Leading slashes are stripped so the result stays relative to webFolder, and an empty path (the
// root itself) is refused.
bool ResolveStaticPath(const std::string& webFolder, const std::string& requestPath, std::string& file) {
    std::string relative = requestPath;
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty() || relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // Examines each '/'-separated component, refusing only an exact '..'. Names like '..a' or
    // '...' pass, while 'css/../x' fails at its second component.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    file = platform::JoinPath(webFolder, relative);
    return true;
}

// Assembles the head template, a Main box, then either the online notice with the connection table
// or the offline notice, then the foot template.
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
    // Requires both a running server and the exact Terminate Connection label, so a query carrying
    // IDs alone ends nothing.
    if (!server.IsServerStarted() || fields.Get("Submit") != "Terminate Connection") return;
    for (const std::string& id : fields.ids) {
        char* end = nullptr;
        // Each ID is read as a decimal number. One with no leading digits is skipped, and trailing
        // text after the digits is ignored, so '12x' ends connection 12.
        const long value = std::strtol(id.c_str(), &end, 10);
        if (end == id.c_str()) continue;
        server.TerminateConnection(static_cast<int32_t>(value));
    }
}

// Renders the read-only view: the list form, then the stored account for Get User, nothing more
// for Delete Root, or an empty form otherwise. Account changes go through HandleAccountForm
// instead.
std::string BuildUserManagerPage(CServerImpl& server, const std::string& webFolder, const std::string& query) {
    std::string page;
    if (!UserManagerHead(server, webFolder, page)) return page;
    const std::string foot = ReadTemplate(webFolder, "index.end.template");
    const CQuery fields = ParseQuery(query);
    const std::string user = fields.Get("User");
    const std::string submit = fields.Get("Submit");

    page += UserListForm(server, user);

    const std::string form = ReadTemplate(webFolder, "usermanager.createuser.template");
    if (submit == "Delete Root") {
        // nothing more
    } else if (submit == "Get User") {
        UserProfile profile;
        // An unknown user leaves the page with only the list form.
        if (server.GetUserInformation(user, profile)) page += AccountForm(form, profile);
    } else {
        // Seven empty values blank every placeholder of the account template, with 128 bytes
        // allowed beyond the template size.
        page += Cut(FillTemplate(form, std::vector<std::string>(7)), form.size() + 128);
    }
    return page + foot;
}

bool IsSameOriginRequest(const CRequestOrigin& request, bool secure) {
    // A present Sec-Fetch-Site other than same-origin or none refuses at once; those two values
    // still go on to the Origin and Referer checks.
    if (!request.fetchSite.empty() && strcasecmp(request.fetchSite.c_str(), "same-origin") != 0 &&
        strcasecmp(request.fetchSite.c_str(), "none") != 0)
        return false;
    std::string host = request.host;
    // Forwarded headers override Host and the connection's own scheme, and only the first list
    // item of each counts.
    if (!request.forwardedHost.empty()) host = FirstListItem(request.forwardedHost);
    if (!request.forwardedProto.empty()) secure = strcasecmp(FirstListItem(request.forwardedProto).c_str(), "https") == 0;
    // Origin takes precedence over Referer, and the first present one decides; with neither, the
    // request passes even when Sec-Fetch-Site was same-origin.
    if (!request.origin.empty()) return SameOrigin(request.origin, host, secure);
    if (!request.referer.empty()) return SameOrigin(request.referer, host, secure);
    return true;
}

// Places the refusal notice between the head and foot templates without reading any server state.
std::string BuildRefusedPage(const std::string& webFolder) {
    return ReadTemplate(webFolder, "index.begin.template") + SectionBox("Refused") +
           "<p class='notice error'>This request came from another site and was refused: nothing was changed. "
           "Use the forms of these pages.</p>" +
           ReadTemplate(webFolder, "index.end.template");
}

// Runs checks in a fixed order: server running, known action, nonempty name, name validity, then
// account existence. It stops at the first failure with a message and performs the one action only
// after all pass. result.user names the account the next page shows and is cleared when the name
// is refused or the account is gone.
CAccountFormResult HandleAccountForm(CServerImpl& server, const CQuery& form) {
    CAccountFormResult result;
    const std::string submit = form.Get("Submit");
    const std::string user = form.Get("User");
    result.user = user;
    if (!server.IsServerStarted()) {
        result.message = "The server is offline: nothing was changed.";
        return result;
    }
    if (submit != "Create User" && submit != "Delete User" && submit != "Add Root" && submit != "Delete Root") {
        result.message = "Unknown action: nothing was changed.";
        return result;
    }
    if (user.empty()) {
        result.message = "Enter a user name.";
        return result;
    }
    // An account stored before names were checked can still be found (and
    // deleted) under its name; only a new account must have a valid one.
    if (const std::string refusal = accounts::ValidateUserName(user);
        !refusal.empty() && (submit == "Create User" || user.size() > accounts::kMaxUserNameLength)) {
        result.message = refusal + " Nothing was changed.";
        result.user.clear();
        return result;
    }
    UserProfile existing;
    const bool exists = server.GetUserInformation(user, existing) != 0;
    // The name GetUserInformation stored replaces the typed one, both on the next page and in the
    // operations below.
    if (exists) result.user = existing.GetName();
    if (submit != "Create User" && !exists) {
        result.message = "There is no account named '" + user + "'.";
        result.user.clear();
        return result;
    }

    if (submit == "Create User") {
        const std::string password = form.Get("Pass");
        const bool anonymous = form.Has("Anon");
        // The checks run in this order: an existing account, then mismatched confirmation, then a
        // missing password, which only an anonymous account may leave out.
        if (exists) {
            result.message = "An account named '" + existing.GetName() +
                             "' already exists: nothing was changed. Delete it first to create it again.";
        } else if (password != form.Get("PassConfirm")) {
            result.message = "The password and its confirmation do not match: the account was not created.";
        } else if (password.empty() && !anonymous) {
            result.message = "Enter a password for the account (an anonymous account needs none).";
        } else {
            server.AddUser(user, password, anonymous ? 1 : 0, -1, form.Has("SimpleDir") ? 1 : 0,
                           form.Has("Enable") ? 1 : 0);
            result.succeeded = true;
            result.message = "Account '" + user + "' created.";
        }
    } else if (submit == "Delete User") {
        server.DeleteUser(existing.GetName());
        result.succeeded = true;
        result.message = "Account '" + existing.GetName() + "' deleted.";
        result.user.clear();
    } else if (submit == "Add Root") {
        const std::string name = form.Get("RootName");
        const std::string path = form.Get("RootPath");
        if (name.empty() || path.empty()) {
            result.message = "Enter the directory's name and the folder on the server it shows.";
        } else if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
            result.message = "A directory name cannot contain '/' or '\\', nor be '.' or '..'.";
        } else if (!accounts::ValidateDirectoryName(name).empty()) {
            result.message = accounts::ValidateDirectoryName(name);
        } else if (!accounts::ValidateDirectoryPath(path).empty()) {
            result.message = accounts::ValidateDirectoryPath(path);
        } else if (path.front() != '/') {
            result.message = "Enter the folder's full path on the server, starting with '/'.";
        } else {
            uint32_t permissions = 0;
            for (const auto& p : kPermissionFields)
                if (form.Has(p.field)) permissions |= p.bit;
            VirtualDirectory previous;
            // Looked up before AddRoot, so the message can tell replacing a directory of that name
            // from adding a new one.
            const bool replaced = existing.GetDirectory(name, previous);
            if (server.AddRoot(existing.GetName(), name, path, permissions)) {
                result.succeeded = true;
                result.message = std::string(replaced ? "Directory '" + name + "' of '" + existing.GetName() +
                                                            "' now shows '" + path + "'."
                                                      : "Directory '" + name + "' added to '" + existing.GetName() +
                                                            "'.");
                // A missing folder does not stop the root from being stored; it only adds a note.
                // The error_code overload keeps is_directory from throwing.
                std::error_code error;
                if (!std::filesystem::is_directory(path, error))
                    result.message += " The folder does not exist on the server yet.";
            } else {
                result.message = "There is no account named '" + user + "'.";
            }
        }
    } else {  // Delete Root
        const std::vector<std::string> names = form.GetAll("DeleteRootCheck");
        std::string deleted;
        for (const std::string& name : names) {
            VirtualDirectory directory;
            // Names that are not the account's directories are skipped silently. The first failing
            // DeleteRoot stops the loop, leaving later checked roots in place.
            if (!existing.GetDirectory(name, directory)) continue;
            if (!server.DeleteRoot(existing.GetName(), name)) break;
            // Uses the stored directory.Name to build a list such as 'a', 'b' for the message.
            deleted += (deleted.empty() ? "'" : ", '") + directory.Name + "'";
        }
        if (names.empty()) {
            result.message = "Check the directories to delete first.";
        } else if (deleted.empty()) {
            result.message = "None of the checked directories belongs to '" + existing.GetName() + "'.";
        } else {
            result.succeeded = true;
            result.message = "Deleted from '" + existing.GetName() + "': " + deleted + ".";
        }
    }
    return result;
}

// Shows the list form with result.user selected and the outcome notice. It then adds the stored
// account when result.user still exists, a blank form after a success with no account to show, or
// the sent values for another try.
std::string BuildAccountFormPage(CServerImpl& server, const std::string& webFolder, const CQuery& form,
                                 const CAccountFormResult& result) {
    std::string page;
    if (!UserManagerHead(server, webFolder, page)) return page;
    const std::string foot = ReadTemplate(webFolder, "index.end.template");
    page += UserListForm(server, result.user);
    // The notice class is done or error by outcome; the message is escaped because it can contain
    // typed names.
    page += std::string("<p class='notice ") + (result.succeeded ? "done" : "error") + "'>" +
            HtmlEscape(result.message) + "</p>";
    const std::string templateText = ReadTemplate(webFolder, "usermanager.createuser.template");
    UserProfile profile;
    // Reads the account again after the change, so the form shows what the server now holds.
    if (!result.user.empty() && server.GetUserInformation(result.user, profile)) {
        page += AccountForm(templateText, profile);
    } else if (result.succeeded) {
        page += Cut(FillTemplate(templateText, std::vector<std::string>(7)), templateText.size() + 128);
    } else {
        // What was sent, for another try; passwords are never sent back.
        page += Cut(FillTemplate(templateText, {HtmlEscape(form.Get("User")), "", "", Checked(form.Has("Anon")),
                                                Checked(form.Has("SimpleDir")), Checked(form.Has("Enable")), ""}),
                    templateText.size() + 512);
    }
    return page + foot;
}

}  // namespace webpages
