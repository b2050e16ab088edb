// vantrellctl's "block" commands.
#include <sys/stat.h>

#include <ctime>
#include <ostream>

#include "accounts/IPBlockList.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "platform/Paths.h"

namespace {

// The block list is blockList.xml directly inside the program folder that vantrellctl was given.
std::string BlockListFile(const CCtlContext& context) {
    return platform::JoinPath(context.Folder(), "blockList.xml");
}

// Any failure that CIPBlockList reports while loading becomes a status-1 failure. Its message
// carries the full path and the list's own error text.
void Load(CIPBlockList& list, const CCtlContext& context) {
    if (!list.Load(BlockListFile(context)))
        ThrowFailure("cannot read " + BlockListFile(context) + ": " + list.GetErrorText());
}

// Mirrors Load. Because a save failure throws, the command never returns CTL_OK for a change it
// did not write.
void Save(CIPBlockList& list, const CCtlContext& context) {
    if (!list.Save(BlockListFile(context)))
        ThrowFailure("cannot save " + BlockListFile(context) + ": " + list.GetErrorText());
}

// The entry the arguments name: one address (IPv4 or IPv6), or an IPv4 range
// whose first address is not above its last.
BlockListEntry EntryFrom(CArgs& args) {
    // Arguments are "address [last-address]". ExpectEnd runs after at most two have been taken, so
    // a third argument is a usage error.
    const std::string from = args.Take("address");
    const std::optional<std::string> to = args.TakeOptional();
    args.ExpectEnd();
    std::string first;
    // CanonicalAddress writes the normalised text into first. That text is what builds the
    // CIPAddress, and it is also what the ':' test below inspects.
    if (!CanonicalAddress(from, first)) ThrowFailure("'" + from + "' is not an IP address");
    // A lone address gets a default-constructed second CIPAddress and 0 in the last argument,
    // where a range passes 1.
    if (!to) return BlockListEntry(CIPAddress(first), CIPAddress(), 0);
    std::string last;
    if (!CanonicalAddress(*to, last)) ThrowFailure("'" + *to + "' is not an IP address");
    CIPAddress a(first), b(last);
    // A ':' in either canonical text marks IPv6. This check runs only after both addresses have
    // parsed, so unparsable text is reported as such first.
    if (first.find(':') != std::string::npos || last.find(':') != std::string::npos)
        ThrowFailure("a range takes two IPv4 addresses; an IPv6 address can only be listed on its own");
    if (a.GetNumber() > b.GetNumber()) ThrowFailure("the range " + first + " - " + last + " ends before it starts");
    return BlockListEntry(a, b, 1);
}

// The text is "address[ - last]", then two spaces, then the duration. CtlBlock cuts at the first
// double space to name just the address part.
std::string Describe(const BlockListEntry& entry) {
    std::string text = entry.Address.GetText();
    if (entry.IsRange) text += " - " + entry.AddressTo.GetText();
    // A negative BlockFor means permanent, so no start time is shown.
    if (entry.BlockFor < 0) return text + "  permanent";
    // The text stays "?" when gmtime_r cannot convert BlockedSince.
    char since[32] = "?";
    const time_t start = static_cast<time_t>(entry.BlockedSince);
    struct tm utc {};
    if (::gmtime_r(&start, &utc)) std::strftime(since, sizeof(since), "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text + "  for " + std::to_string(entry.BlockFor) + " minutes since " + since;
}

}  // namespace

int CtlBlock(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("block command (add, remove, list or mode)");
    // The lock is held for every subcommand, including list, from before the load until the save.
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    CIPBlockList list;
    if (sub == "list") {
        args.ExpectEnd();
        // list loads without BeginChange, so it still works while the server holds the folder's
        // lock.
        Load(list, context);
        if (context.Json()) {
            CtlJson entries = CtlJson::array();
            for (const BlockListEntry& entry : list.GetEntries()) {
                // For a permanent entry, "minutes" and "since" are null. "to" is null unless the
                // entry is a range.
                const bool permanent = entry.BlockFor < 0;
                entries.push_back({{"address", entry.Address.GetText()},
                                   {"to", entry.IsRange ? CtlJson(entry.AddressTo.GetText()) : CtlJson()},
                                   {"permanent", permanent},
                                   {"minutes", permanent ? CtlJson() : CtlJson(entry.BlockFor)},
                                   {"since", permanent ? CtlJson() : CtlJson(IsoTime(entry.BlockedSince))}});
            }
            // A true GetMode is reported as deny, false as allow.
            context.PrintJson({{"mode", list.GetMode() ? "deny" : "allow"}, {"entries", entries}});
            return CTL_OK;
        }
        context.Out() << "mode: " << (list.GetMode() ? "deny" : "allow") << "\n";
        for (const BlockListEntry& entry : list.GetEntries()) context.Out() << Describe(entry) << "\n";
        return CTL_OK;
    }
    if (sub == "add" || sub == "remove") {
        // The arguments are parsed and checked before BeginChange and Load, so bad input fails
        // without taking the folder lock or reading the file.
        const BlockListEntry entry = EntryFrom(args);
        // BeginChange throws when the server holds the lock, so add, remove and mode refuse to
        // edit a list the server is using.
        context.BeginChange();
        Load(list, context);
        if (sub == "add") {
            if (!list.AddEntry(entry)) ThrowFailure(Describe(entry).substr(0, Describe(entry).find("  ")) + " is already listed");
        } else {
            // Removing an entry that is absent exits with status 3 (not found), not status 1.
            if (!list.ContainsEntry(entry))
                ThrowNotFound(Describe(entry).substr(0, Describe(entry).find("  ")) + " is not listed");
            list.RemoveEntry(entry);
        }
        // Save is reached only after the edit succeeded. Any earlier throw leaves the file as it
        // was.
        Save(list, context);
        return CTL_OK;
    }
    if (sub == "mode") {
        const std::string mode = args.Take("mode (deny or allow)");
        args.ExpectEnd();
        // The mode word is checked before the lock is taken. Matching is case-sensitive: "Deny" is
        // refused.
        if (mode != "deny" && mode != "allow") ThrowFailure("the mode is deny or allow, not '" + mode + "'");
        context.BeginChange();
        Load(list, context);
        list.SetMode(mode == "deny");
        Save(list, context);
        return CTL_OK;
    }
    // ThrowUsage never returns, so the function needs no final return.
    ThrowUsage("unknown block command '" + sub + "'");
}
