/*
 * Reads a bundle's Info.plist into one BundleFacts value and puts names to ELF machine numbers.
 * read() loads the file, parses it with libplist and takes the members out through small helpers.
 * Those helpers share one invalid flag: a string that is no valid text sets it, and read() tests
 * it once after the last member. The machine number comes from elfMachine both for the bundle and
 * for the running program, so the two can be compared.
 */
#include "update/bundle_facts.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/private_file.h"
#include "update/bundle_tree.h"

namespace larkspire::update {

namespace {

// 4 MiB, the limit handed to readFile; it also keeps the size far inside the 32-bit length that
// plist_from_memory takes.
constexpr std::size_t kMaxInfoPlistBytes = 4u << 20;

// Frees the whole tree from its root, so nodes fetched from the dictionary must not be freed
// singly or used after the root is gone.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// A member's text: nothing when it is missing or no string. A string with a NUL
// byte inside is no valid text; it marks the whole Info.plist as unreadable.
std::optional<std::string> stringValue(plist_t dict, const char* key, bool& invalid) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    auto text = platform::plistStringText(node);
    if (!text)
        invalid = true;
    return text;
}

// "+7", "-3", "42": the whole text, fitting a 64-bit signed integer.
std::optional<std::int64_t> decimalText(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Refuses "", "+" and "-", which have no digit to read.
    if (i == text.size())
        return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. The division rounds toward
        // zero: with value -922337203685477580, digit 8 passes and gives exactly INT64_MIN, while
        // digit 9 makes the bound ...579 and is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused although the
        // same digits after a minus sign are accepted.
        if (value == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

// Accepts the number in several property list types and brings each to a signed 64-bit value. An
// unusable value counts as absent; only a string that is no valid text sets invalid and so fails
// the whole read.
std::optional<std::int64_t> dataVersionValue(plist_t dict, bool& invalid) {
    plist_t node = plist_dict_get_item(dict, "LarkspireDataVersion");
    if (!node)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            // libplist keeps negative integers as their two's complement.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // The cast restores the sign: a stored 0xFFFFFFFFFFFFFFFF becomes -1.
            return static_cast<std::int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinities
            // pass through trunc and are caught by the next test, whose bounds stay just inside
            // the 64-bit range because converting a double beyond it is undefined.
            const double cut = std::trunc(value);
            if (!std::isfinite(cut) || cut < -9.2e18 || cut > 9.2e18)
                return std::nullopt;
            return static_cast<std::int64_t>(cut);
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value ? 1 : 0;
        }
        case PLIST_STRING: {
            auto text = stringValue(dict, "LarkspireDataVersion", invalid);
            return text ? decimalText(*text) : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<BundleFacts> BundleFacts::read(const std::filesystem::path& bundle) {
    auto bytes = platform::readFile(bundle / "Contents" / "Info.plist", kMaxInfoPlistBytes);
    if (!bytes || bytes.value().empty())
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.value().data(), static_cast<std::uint32_t>(bytes.value().size()), &raw);
    // Owns the tree from here on, so every return below frees it; a null root is never passed to
    // the deleter.
    std::unique_ptr<void, PlistFree> root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;

    BundleFacts facts;
    bool invalid = false;
    auto identifier = stringValue(raw, "CFBundleIdentifier", invalid);
    if (!identifier)
        return std::nullopt;
    facts.bundleID = std::move(*identifier);
    // Both version members are read so that a bad one is refused, not passed over.
    auto version = stringValue(raw, "LarkspireVersion", invalid);
    auto shortVersion = stringValue(raw, "CFBundleShortVersionString", invalid);
    // LarkspireVersion wins whenever it is present as text, even when that text is empty.
    facts.version = version ? std::move(*version) : shortVersion.value_or("");
    facts.dataVersion = dataVersionValue(raw, invalid);
    facts.minOS = stringValue(raw, "LSMinimumSystemVersion", invalid).value_or("");
    // Must stay after the last stringValue call, or a bad string in a later member would go
    // unnoticed.
    if (invalid)
        return std::nullopt;
    // A failure here does not fail the read; machine is just left without a value.
    facts.machine = elfMachine(bundle / "Contents" / "MacOS" / "Larkspire");
    return facts;
}

std::optional<std::uint16_t> runningMachine() {
    // Worked out on the first call and kept for the life of the process, a failed lookup included.
    static const std::optional<std::uint16_t> machine = elfMachine(platform::currentExecutable());
    return machine;
}

// Maps e_machine values to names; an unlisted number such as 8 is shown as the number itself.
std::string machineName(std::uint16_t machine) {
    switch (machine) {
        case 3:
            return "i386";
        case 40:
            return "arm";
        case 62:
            return "x86_64";
        case 183:
            return "aarch64";
        case 243:
            return "riscv64";
        default:
            return "ELF 机器 " + std::to_string(machine);
    }
}

}  // namespace larkspire::update
