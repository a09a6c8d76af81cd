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
    if (size < 0 || size > kMaxPlistBytes)
        return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), size))
        return std::nullopt;
    return parse(bytes);
}

std::optional<PropertyList> PropertyList::parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxPlistBytes))
        return std::nullopt;
    plist_t raw = nullptr;
    // Recognises the binary form by its "bplist00" header, otherwise reads XML.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    std::unique_ptr<void, PlistDeleter> root(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;

    PropertyList list;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(raw, &iter);
    if (!iter)
        return list;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(raw, iter, &key, &value);
        if (!key)
            break;
        std::optional<std::string> text;
        if (value && plist_get_node_type(value) == PLIST_STRING) {
            text = plistStringText(value);
            if (!text) {
                std::free(key);
                std::free(iter);
                return std::nullopt;
            }
        }
        list.members_[key] = std::move(text);
        std::free(key);
    }
    std::free(iter);
    return list;
}

std::optional<std::string> plistStringText(void* node) {
    if (!node || plist_get_node_type(static_cast<plist_t>(node)) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* chars = plist_get_string_ptr(static_cast<plist_t>(node), &length);
    if (!chars)
        return std::nullopt;
    std::string text(chars, static_cast<std::size_t>(length));
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

std::optional<std::string> PropertyList::string(const std::string& key) const {
    auto it = members_.find(key);
    if (it == members_.end())
        return std::nullopt;
    return it->second;
}

bool PropertyList::contains(const std::string& key) const {
    return members_.count(key) != 0;
}

}  // namespace larkspire::platform
