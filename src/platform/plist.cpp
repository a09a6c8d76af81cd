/*
 * Loads a property list into memory and answers lookups on its top-level dictionary. readFile()
 * bounds and reads the bytes, then parse() does the checking and hands out a list whose root is a
 * dictionary. String values leave through plistStringText(), which parse() also runs over each
 * direct string member, so one unreadable text refuses the whole list.
 */
#include "platform/plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

namespace larkspire::platform {

namespace {
// Info.plist files are a few kilobytes; anything near this is no Info.plist.
constexpr std::streamoff kMaxPlistBytes = std::streamoff{16} << 20;

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
}  // namespace

std::optional<PropertyList> PropertyList::readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg() gives -1 on failure, which the first test catches before the size is used for an
    // allocation.
    if (size < 0 || size > kMaxPlistBytes)
        return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<size_t>(size), '\0');
    // A file that shrank after it was measured gives a short read, which counts as unreadable.
    if (!in.read(bytes.data(), size))
        return std::nullopt;
    return parse(bytes);
}

std::optional<PropertyList> PropertyList::parse(const std::string& bytes) {
    // The limit is tested again because parse() can be called directly; it also keeps the cast to
    // uint32_t below exact.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxPlistBytes))
        return std::nullopt;
    plist_t raw = nullptr;
    // Recognises the binary form by its "bplist00" header, otherwise reads XML.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (!raw)
        return std::nullopt;
    // Owned before the type check, so the early returns below free the tree.
    std::shared_ptr<void> root(raw, PlistDeleter());
    if (plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;

    // Every string member must be a text. The keys are not fetched: libplist's
    // key getter aborts on a NUL inside a key just as its string getter does.
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(raw, &iter);
    if (iter) {
        bool readable = true;
        for (;;) {
            plist_t value = nullptr;
            // The value is borrowed from the tree and must not be freed; null marks the end.
            plist_dict_next_item(raw, iter, nullptr, &value);
            if (!value)
                break;
            // Only direct members are tested: a bad text inside a nested dictionary or array does
            // not refuse the list.
            if (plist_get_node_type(value) == PLIST_STRING && !plistStringText(value))
                readable = false;
        }
        std::free(iter);
        if (!readable)
            return std::nullopt;
    }
    PropertyList list;
    list.root_ = std::move(root);
    return list;
}

std::optional<std::string> PropertyList::string(const std::string& key) const {
    // A missing key gives a null node, which plistStringText() turns into nothing.
    return plistStringText(plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str()));
}

bool PropertyList::contains(const std::string& key) const {
    return plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str()) != nullptr;
}

std::optional<std::string> plistStringText(void* node) {
    if (!node || plist_get_node_type(static_cast<plist_t>(node)) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* chars = plist_get_string_ptr(static_cast<plist_t>(node), &length);
    if (!chars)
        return std::nullopt;
    // Built with the reported length; stopping at the first NUL would hide the very byte the next
    // test looks for.
    std::string text(chars, static_cast<std::size_t>(length));
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

}  // namespace larkspire::platform
