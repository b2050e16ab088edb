// The block list files: "blockList.xml" as the server loads it at start, and
// the fixed records of the old "block.lst" that are converted once.
//
// Input: one byte choosing the file, then its bytes. A file that loads gives
// a list that, saved and loaded again, is the same list in the same mode; a
// file that does not load leaves the list as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "accounts/IPBlockList.h"
#include "accounts/UpgradeConverter.h"

namespace {

std::string g_folder;

bool IsAddress(const CIPAddress& address) {
    return CIPAddress::IsIPv4Text(address.GetText()) || CIPAddress::IsIPv6Text(address.GetText());
}

std::vector<BlockListEntry> Addresses(const std::vector<BlockListEntry>& entries) {
    std::vector<BlockListEntry> kept;
    for (const auto& entry : entries)
        if (IsAddress(entry.Address) && (!entry.IsRange || IsAddress(entry.AddressTo))) kept.push_back(entry);
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    g_folder = fuzz::ScratchFolder() + "/blocklist";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const bool old = (input.Byte() & 1) != 0;
    // A file that does not load is moved aside: every run starts in an empty
    // folder.
    fuzz::RemoveTree(g_folder);
    fuzz::Check(::mkdir(g_folder.c_str(), 0700) == 0, "the block list folder can be made", g_folder);
    const std::string path = g_folder + (old ? "/block.lst" : "/blockList.xml");
    fuzz::WriteFile(path, input.Rest());

    CIPBlockList list;
    const BlockListEntry marker(CIPAddress("192.0.2.1"), CIPAddress(), 0);
    list.AddEntry(marker);
    const bool loaded = old ? CUpgradeConverter::loadOldIpBlockList(list, path) : list.Load(path);
    if (!loaded && !old) {
        // A document without the list gives an empty allow-listed list;
        // anything else leaves the list as it was.
        const bool unchanged = list.GetEntries().size() == 1 && list.GetEntries()[0] == marker && list.GetMode();
        const bool emptyAllowListed = list.GetEntries().empty() && !list.GetMode();
        fuzz::Check(unchanged || emptyAllowListed, "a file that does not load leaves the list as it was",
                    list.GetErrorText());
        return 0;
    }
    if (!loaded) return 0;

    // The converted list is what the server writes as "blockList.xml": every
    // entry keeps its kind and first address (a single entry's unused "to"
    // address and a kind other than 0 or 1 are not kept).
    CIPBlockList written;
    CIPBlockList* source = &list;
    if (old) {
        const std::string converted = g_folder + "/converted.xml";
        fuzz::Check(list.Save(converted), "a converted list can be saved", list.GetErrorText());
        fuzz::Check(written.Load(converted), "a converted list loads", written.GetErrorText());
        fuzz::Check(written.GetEntries().size() <= list.GetEntries().size(), "conversion adds no entry");
        source = &written;
    }

    const std::string saved = g_folder + "/saved.xml";
    fuzz::Check(source->Save(saved), "a loaded list can be saved", source->GetErrorText());
    CIPBlockList again;
    fuzz::Check(again.Load(saved), "a saved list loads", again.GetErrorText());
    fuzz::Check(again.GetMode() == source->GetMode(), "the mode reads back");
    // Every entry of an address (the ones a client can match) reads back
    // with its times. (A text that is not an address may come back changed:
    // bytes that are not UTF-8 in a document without a declaration are
    // dropped by the XML library's conversion when the list is saved.)
    const std::vector<BlockListEntry> before = Addresses(source->GetEntries());
    const std::vector<BlockListEntry>& after = again.GetEntries();
    for (const BlockListEntry& a : before) {
        const auto found = std::find(after.begin(), after.end(), a);
        fuzz::Check(found != after.end(), "an entry reads back", a.Address.GetText() + " " + a.AddressTo.GetText());
        fuzz::Check(a.BlockFor == found->BlockFor && a.BlockedSince == found->BlockedSince, "the times read back",
                    a.Address.GetText() + ": " + std::to_string(a.BlockFor) + "/" + std::to_string(a.BlockedSince) +
                        " -> " + std::to_string(found->BlockFor) + "/" + std::to_string(found->BlockedSince));
    }
    return 0;
}
