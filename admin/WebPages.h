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

// The form fields of a query ("a=1&b=2"), URL-decoded; a pair without a name
// or a value is skipped; the last value of a repeated name wins, except that
// every `ID` value is kept in `ids`, in order.
struct CQuery {
    std::map<std::string, std::string> fields;
    std::vector<std::string> ids;
    std::string Get(const std::string& name) const;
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

}  // namespace webpages
