// The settings store's text form, as read from "registry/machine.reg" or
// "user.reg" at every change and every read.
//
// Input: one byte choosing the store, then the file's text. What parses must
// format to a text that parses again to the same content, and formatting
// that again changes nothing: a store read and written back never loses or
// alters a value. What does not parse leaves the content empty.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/RegistryStore.h"

namespace {

// Every key and value of `data`, in a form that compares.
std::string Dump(const platform::CRegistryData& data, const std::vector<std::string>& path, int depth) {
    std::string out;
    const auto* key = data.FindKey(path);
    if (key) {
        for (const auto& value : key->values) {
            out += value.name + "=" + std::to_string(static_cast<uint32_t>(value.value.type)) + ":" +
                   std::to_string(value.value.dword) + ":" + value.value.data + "\n";
        }
    }
    if (depth > 64) return out;
    for (const auto& name : data.Subkeys(path)) {
        auto child = path;
        child.push_back(name);
        out += "[" + name + "]\n" + Dump(data, child, depth + 1) + "[/]\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const platform::RegistryRoot root =
        input.Byte() & 1 ? platform::RegistryRoot::CurrentUser : platform::RegistryRoot::LocalMachine;
    const std::string text = input.Rest();

    platform::CRegistryData parsed;
    int line = 0;
    std::string error;
    if (!parsed.Parse(text, root, &line, &error)) {
        fuzz::Check(parsed.Empty(), "a text that does not parse leaves nothing", error);
        fuzz::Check(line >= 0 && !error.empty(), "a refusal says where and why", error);
        return 0;
    }
    const std::string formatted = parsed.Format(root);
    platform::CRegistryData again;
    fuzz::Check(again.Parse(formatted, root, &line, &error), "a formatted store parses",
                error + " at line " + std::to_string(line) + "\n" + formatted);
    fuzz::Check(Dump(again, {}, 0) == Dump(parsed, {}, 0), "a formatted store reads back the same", formatted);
    fuzz::Check(again.Format(root) == formatted, "formatting is stable", formatted);
    return 0;
}
