// Info.plist reading (XML and binary) through libplist. Only string values
// count where a string is asked for.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace larkspire::platform {

class PropertyList {
  public:
    // The top-level dictionary's string members; nothing when the file cannot be
    // read, is no property list, its top level is no dictionary, or a string
    // member holds a NUL byte (no Info.plist text has one).
    static std::optional<PropertyList> readFile(const std::filesystem::path& file);
    static std::optional<PropertyList> parse(const std::string& bytes);

    // The member's value when it is a string; nothing for other kinds.
    std::optional<std::string> string(const std::string& key) const;
    bool contains(const std::string& key) const;  // a member of any kind

  private:
    // The top-level dictionary (a plist_t), shared by copies and never changed.
    // Members are looked up by name, as the update code's reader does, so that
    // both agree on which member a name means.
    std::shared_ptr<void> root_;
};

// The text of a libplist string node (a plist_t): nothing for another kind of
// node, and nothing for a text with a NUL byte inside, on which libplist's own
// string getter aborts the process.
std::optional<std::string> plistStringText(void* node);

}  // namespace larkspire::platform
