/*
 * Turns version text into a comparable value and back. parse narrows the text step by step:
 * trimmed ends, then the part before '+', then the core and the pre-release text around the first
 * '-', each split at its dots; one bad piece refuses the whole text. The ordering compares the
 * three numbers first and looks at the pre-release identifiers only when those tie. It relies on
 * parse having refused leading zeros, which lets digit strings of any stored length be compared
 * without converting them.
 */
#include "update/semver.h"

#include "update/text.h"

namespace larkspire::update {

namespace {

// 1 to 9 ASCII digits without a leading zero (unless exactly "0").
std::optional<std::uint32_t> number(std::string_view piece) {
    // Nine digits reach at most 999999999, so the sum below cannot overflow 32 bits.
    if (piece.empty() || piece.size() > 9 || !isAsciiDigits(piece))
        return std::nullopt;
    if (piece.size() > 1 && piece[0] == '0')
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece)
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            // The rest is pushed even when empty, so "1.2." gives "1", "2" and "", and the caller
            // can refuse the stray dot.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool isIdentifierChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Compares two numeric identifiers (no leading zeros) by value.
std::strong_ordering compareNumeric(const std::string& a, const std::string& b) {
    // Without leading zeros the longer number is the larger: "10" beats "9" by size, while "12"
    // and "15" are ordered as text.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a <=> b;
}

}  // namespace

SemVer::SemVer(std::uint32_t major,
               std::uint32_t minor,
               std::uint32_t patch,
               std::vector<std::string> pre)
    : major_(major), minor_(minor), patch_(patch), pre_(std::move(pre)) {}

std::optional<SemVer> SemVer::parse(std::string_view text) {
    std::string_view rest = trimHorizontal(text);
    // Cut before the search for '-', so a dash behind the plus starts no pre-release: "1.2.3+a-b"
    // is read as 1.2.3.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos)
        rest = rest.substr(0, plus);

    std::string_view core = rest;
    std::optional<std::string_view> preText;
    // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        core = rest.substr(0, dash);
        preText = rest.substr(dash + 1);
    }

    const auto parts = split(core, '.');
    if (parts.size() != 3)
        return std::nullopt;
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    const auto patch = number(parts[2]);
    if (!major || !minor || !patch)
        return std::nullopt;

    std::vector<std::string> pre;
    // A dash with nothing behind it leaves one empty identifier, so "1.2.3-" is refused.
    if (preText) {
        for (std::string_view id : split(*preText, '.')) {
            if (id.empty())
                return std::nullopt;
            for (char c : id) {
                if (!isIdentifierChar(c))
                    return std::nullopt;
            }
            // An all-digit identifier obeys the limits of the core numbers: "01" is refused, "0a"
            // is not numeric and passes.
            if (isAsciiDigits(id) && !number(id))
                return std::nullopt;
            pre.emplace_back(id);
        }
    }
    return SemVer(*major, *minor, *patch, std::move(pre));
}

std::string SemVer::description() const {
    std::string text =
        std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
    for (std::size_t i = 0; i < pre_.size(); ++i) {
        text += (i == 0 ? "-" : ".");
        text += pre_[i];
    }
    return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major_ <=> other.major_; c != 0)
        return c;
    if (auto c = minor_ <=> other.minor_; c != 0)
        return c;
    if (auto c = patch_ <=> other.patch_; c != 0)
        return c;
    // A pre-release ranks below its release.
    if (pre_.empty() && other.pre_.empty())
        return std::strong_ordering::equal;
    if (pre_.empty())
        return std::strong_ordering::greater;
    if (other.pre_.empty())
        return std::strong_ordering::less;
    // For "1.0.0-rc.2" and "1.0.0-rc.10" the "rc" pieces tie, then 2 ranks below 10.
    const std::size_t n = std::min(pre_.size(), other.pre_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = pre_[i];
        const std::string& b = other.pre_[i];
        if (a == b)
            continue;
        const bool aNumeric = isAsciiDigits(a);
        const bool bNumeric = isAsciiDigits(b);
        if (aNumeric && bNumeric)
            return compareNumeric(a, b);
        if (aNumeric)
            return std::strong_ordering::less;
        if (bNumeric)
            return std::strong_ordering::greater;
        return a <=> b;  // byte order is code-point order for ASCII
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" is below
    // "alpha.1".
    return pre_.size() <=> other.pre_.size();
}

}  // namespace larkspire::update
