// Semantic versions: a strict parser and the precedence order of Semantic
// Versioning 2.0.0. Build metadata is dropped while parsing, so versions that
// differ only in it are equal.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::update {

class SemVer {
  public:
    SemVer(std::uint32_t major,
           std::uint32_t minor,
           std::uint32_t patch,
           std::vector<std::string> pre = {});

    // Nothing when text is not a valid version. Leading and trailing spaces and
    // tabs are ignored; line breaks are not.
    static std::optional<SemVer> parse(std::string_view text);

    std::uint32_t major() const { return major_; }
    std::uint32_t minor() const { return minor_; }
    std::uint32_t patch() const { return patch_; }
    const std::vector<std::string>& pre() const { return pre_; }
    bool isPrerelease() const { return !pre_.empty(); }

    // "1.2.3" or "1.2.3-rc.1".
    std::string description() const;

    bool operator==(const SemVer&) const = default;
    std::strong_ordering operator<=>(const SemVer& other) const;

  private:
    std::uint32_t major_;
    std::uint32_t minor_;
    std::uint32_t patch_;
    std::vector<std::string> pre_;
};

}  // namespace larkspire::update
