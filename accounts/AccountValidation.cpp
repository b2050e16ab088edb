/*
 * Each validator runs the one private check, which tests for control characters first and byte
 * length second, and turns a refusal into a sentence that starts with the field's label.
 */
#include "accounts/AccountValidation.h"

#include <algorithm>

namespace accounts {
namespace {

std::string Validate(const std::string& text, size_t maxLength, const char* what) {
    if (HasControlCharacter(text))
        return std::string(what) + " cannot hold control characters (bytes 0x00 to 0x1F and 0x7F).";
    if (text.size() > maxLength)
        return std::string(what) + " is too long: it has at most " + std::to_string(maxLength) + " bytes.";
    return {};
}

}  // namespace

bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast keeps bytes from 0x80 up at 128 and above; where char is signed they would be
        // negative and would count as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string ValidateUserName(const std::string& name) { return Validate(name, kMaxUserNameLength, "A user name"); }

std::string ValidateDirectoryName(const std::string& name) {
    return Validate(name, kMaxDirectoryNameLength, "A directory name");
}

std::string ValidateDirectoryPath(const std::string& path) {
    return Validate(path, kMaxDirectoryPathLength, "A directory's folder path");
}

}  // namespace accounts
