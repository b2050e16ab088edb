/*
 * Builds four constant description tables from one macro list, each inclusion turning only the
 * entries of its own macro into rows. Interface entries that share a name with a "Default" entry
 * copy that row at compile time. Static asserts check that the load and save places of each table
 * form an order 1..N. The lookups hand out a table as a span, as pointer lists sorted by place, or
 * as one row found by name.
 */
#include "core/SettingsTable.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Rows come from the entries the list writes with VANTRELL_SETTINGS_VALUE, in list order, which is
// also the order SettingsTable returns.
constexpr CSettingInfo kSettingsKeyTable[] = {
#define VANTRELL_SETTINGS_VALUE(Name, Type, RegistryDefault, ConstructionDefault, Min, Max, LoadPlace, SavePlace, \
                                Flags)                                                                            \
    {#Name, SettingType::Type, RegistryDefault, ConstructionDefault, Min, Max, LoadPlace, SavePlace, Flags},
#include "core/SettingsTable.inc"
};

constexpr CSettingInfo kDefaultKeyTable[] = {
#define VANTRELL_DEFAULT_VALUE(Name, Type, RegistryDefault, ConstructionDefault, Min, Max, LoadPlace, SavePlace, \
                               Flags)                                                                            \
    {#Name, SettingType::Type, RegistryDefault, ConstructionDefault, Min, Max, LoadPlace, SavePlace, Flags},
#include "core/SettingsTable.inc"
};

// An interface key's value that shares its name with one of "Default" takes
// that value's description, with its own places.
constexpr CSettingInfo Inherited(std::string_view name, int loadPlace, int savePlace) {
    // A linear search by name, run during constant evaluation while kInterfaceKeyTable is built.
    for (const CSettingInfo& info : kDefaultKeyTable) {
        if (std::string_view(info.name) != name) continue;
        // The copy keeps type, both defaults, bounds and flags of the "Default" row; only the
        // places are replaced and the inherited flag is added.
        CSettingInfo shared = info;
        shared.loadPlace = loadPlace;
        shared.savePlace = savePlace;
        shared.flags |= kSettingInherited;
        return shared;
    }
    // Reaching a throw during constant evaluation makes the table's initialisation ill-formed, so
    // a shared name that matches no "Default" row stops the build.
    throw std::logic_error("an interface value names no value of Default");
}

// Shared entries take their description from "Default" through Inherited; own entries use one
// Default for both the registry and the construction default.
constexpr CSettingInfo kInterfaceKeyTable[] = {
#define VANTRELL_INTERFACE_SHARED_VALUE(Name, Field, LoadPlace, SavePlace) Inherited(#Name, LoadPlace, SavePlace),
#define VANTRELL_INTERFACE_OWN_VALUE(Name, Field, Type, Default, Min, Max, LoadPlace, SavePlace, Flags) \
    {#Name, SettingType::Type, Default, Default, Min, Max, LoadPlace, SavePlace, Flags},
#include "core/SettingsTable.inc"
};

// Every UI row is a number bounded only by the full int32 range, with the same registry and
// construction default.
constexpr CSettingInfo kUIKeyTable[] = {
#define VANTRELL_UI_VALUE(Name, Accessor, Default, LoadPlace, SavePlace, Flags) \
    {#Name, SettingType::Number, Default, Default, kSettingMin, kSettingMax, LoadPlace, SavePlace, Flags},
#include "core/SettingsTable.inc"
};

// Each place of a key's Load and Save order is held by exactly one value.
template <size_t N>
constexpr bool PlacesAreAnOrder(const CSettingInfo (&table)[N]) {
    // For each place 1..N, counts the rows holding it as load place and as save place; any place
    // held twice or not at all fails. With N rows and N places each held once, every row's places
    // lie in 1..N. Example: load places {1,2,2} fail at place 2.
    for (int place = 1; place <= static_cast<int>(N); ++place) {
        int loads = 0, saves = 0;
        for (const CSettingInfo& info : table) {
            loads += info.loadPlace == place;
            saves += info.savePlace == place;
        }
        if (loads != 1 || saves != 1) return false;
    }
    return true;
}
// Checked at compile time, so a duplicate or a gap in a table's places stops the build.
static_assert(PlacesAreAnOrder(kSettingsKeyTable));
static_assert(PlacesAreAnOrder(kDefaultKeyTable));
static_assert(PlacesAreAnOrder(kInterfaceKeyTable));
static_assert(PlacesAreAnOrder(kUIKeyTable));

// The pointer to member lets one function sort by either place. Places are unique per table, so
// the result is fully determined although std::sort is not stable.
std::vector<const CSettingInfo*> Sorted(SettingKey key, int CSettingInfo::*place) {
    std::vector<const CSettingInfo*> rows;
    for (const CSettingInfo& info : SettingsTable(key)) rows.push_back(&info);
    std::sort(rows.begin(), rows.end(),
              [place](const CSettingInfo* a, const CSettingInfo* b) { return a->*place < b->*place; });
    return rows;
}

}  // namespace

std::span<const CSettingInfo> SettingsTable(SettingKey key) {
    switch (key) {
    case SettingKey::Settings: return kSettingsKeyTable;
    case SettingKey::Default: return kDefaultKeyTable;
    case SettingKey::Interface: return kInterfaceKeyTable;
    case SettingKey::Ui: return kUIKeyTable;
    }
    // Reached only with a value outside the enum; the empty span makes the lookups find nothing.
    return {};
}

std::vector<const CSettingInfo*> SettingsInLoadOrder(SettingKey key) { return Sorted(key, &CSettingInfo::loadPlace); }

std::vector<const CSettingInfo*> SettingsInSaveOrder(SettingKey key) { return Sorted(key, &CSettingInfo::savePlace); }

const char* SettingTypeName(const CSettingInfo& info) {
    switch (info.type) {
    case SettingType::Number: return "number";
    case SettingType::Flag: return "flag";
    case SettingType::Text: return "text";
    case SettingType::Address: return "address";
    case SettingType::Digest: return "password";
    }
    // Same fallback for a type value outside the enum.
    return "text";
}

// Exact, case-sensitive match on the stored name; returns the first matching row, and null for an
// unknown name.
const CSettingInfo* FindSetting(SettingKey key, std::string_view name) {
    for (const CSettingInfo& info : SettingsTable(key))
        if (name == info.name) return &info;
    return nullptr;
}

// Example: a registry default of -100 with kSettingAddScreenWidth on a 1920-wide screen gives
// 1820; without either flag the stored number is returned as is.
int32_t SettingNumberDefault(const CSettingInfo& info, int32_t screenWidth, int32_t screenHeight) {
    int32_t number = info.registryDefault.number;
    if (info.Has(kSettingAddScreenWidth)) number += screenWidth;
    if (info.Has(kSettingAddScreenHeight)) number += screenHeight;
    return number;
}
