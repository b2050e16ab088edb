// The administration service's pages: the index page with the server state
// and the live connections, the connection action that ends connections, the
// user manager page, and the mapping of static file paths into the web
// folder. Pages are built in memory from the head and foot templates of the
// web folder, fixed HTML and what the controller reports; every value from
// accounts, connections or the request is HTML-escaped.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/ServerImpl.h"

namespace webpages {

// The form fields of a query or of a posted form ("a=1&b=2"), URL-decoded; a
// pair without a name or a value is skipped; the last value of a repeated
// name wins, except that every `ID` value is kept in `ids`, in order. Every
// value of every name is also kept in `lists` (check boxes sharing a name).
struct CQuery {
    std::map<std::string, std::string> fields;
    std::vector<std::string> ids;
    std::map<std::string, std::vector<std::string>> lists;
    std::string Get(const std::string& name) const;
    std::vector<std::string> GetAll(const std::string& name) const;
    bool Has(const std::string& name) const { return fields.count(name) != 0; }
};
CQuery ParseQuery(const std::string& query);
std::string UrlDecode(const std::string& text);
std::string HtmlEscape(const std::string& text);

// Fills `format`'s "%s" placeholders in order with `values` ("%%" is a
// percent sign; any other "%" stays as it is; placeholders beyond the values
// become empty).
std::string FillTemplate(const std::string& format, const std::vector<std::string>& values);

// Maps a request path to a file of the web folder: false (answer 404) when
// it has a ".." component or a backslash, i.e. could leave the folder.
bool ResolveStaticPath(const std::string& webFolder, const std::string& requestPath, std::string& file);

std::string BuildIndexPage(CServerImpl& server, const std::string& webFolder);
std::string BuildUserManagerPage(CServerImpl& server, const std::string& webFolder, const std::string& query);
// Ends the connections of the query's `ID` fields when `Submit` is
// "Terminate Connection" and the server runs.
void HandleConnectionAction(CServerImpl& server, const std::string& query);
// Whether a request that changes something comes from the service's own
// pages: a browser names the page a request comes from (Sec-Fetch-Site,
// Origin, Referer), and a request that another site makes the browser send
// (with the credentials it keeps) must be refused. A request without any of
// these headers is a program's, which authenticates on its own behalf.
// Behind a reverse proxy the site the browser sees is the one the proxy
// names in X-Forwarded-Host / X-Forwarded-Proto (headers a page elsewhere
// cannot make a browser send without asking this service first, which it
// never allows).
struct CRequestOrigin {
    std::string host;            // Host
    std::string origin;          // Origin
    std::string referer;         // Referer
    std::string fetchSite;       // Sec-Fetch-Site
    std::string forwardedHost;   // X-Forwarded-Host
    std::string forwardedProto;  // X-Forwarded-Proto
};
bool IsSameOriginRequest(const CRequestOrigin& request, bool secure);
std::string BuildRefusedPage(const std::string& webFolder);

// The account form (fields User, Pass, PassConfirm, Anon, SimpleDir, Enable
// (set: the account is disabled), RootName, RootPath, the Perm* boxes of a
// new directory, DeleteRootCheck, and Submit: "Create User", "Delete User",
// "Add Root" or "Delete Root"), carried out through the controller's account
// operations.
struct CAccountFormResult {
    bool succeeded = false;
    std::string message;  // plain text, shown on the page
    std::string user;     // the account the page shows next ("" for none)
};
CAccountFormResult HandleAccountForm(CServerImpl& server, const CQuery& form);
// The user manager page after an account form: the outcome, then the
// account (when it exists) or the form as it was sent (passwords left out).
std::string BuildAccountFormPage(CServerImpl& server, const std::string& webFolder, const CQuery& form,
                                 const CAccountFormResult& result);

}  // namespace webpages
