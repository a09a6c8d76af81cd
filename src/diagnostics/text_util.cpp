/*
 * Turns raw bytes into valid UTF-8, reads files under a size limit and shortens paths below the
 * home folder. The functions share no state, and both readers give nothing when the file cannot be
 * opened or read.
 */
#include "diagnostics/text_util.h"

#include <unicode/unistr.h>

#include <fstream>

namespace larkspire::diagnostics {

std::string decodeUtf8Lossy(std::string_view bytes) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    out.reserve(bytes.size());
    text.toUTF8String(out);
    return out;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // One byte above the limit, at most 64 KiB: with a maxBytes of 10 the buffer holds 11, so an
    // 11-byte file shows itself in the first read.
    std::string text(maxBytes + 1 > 65536 ? 65536 : maxBytes + 1, '\0');
    std::string out;
    while (in) {
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        out.append(text.data(), static_cast<std::size_t>(in.gcount()));
        if (out.size() > maxBytes)
            return std::nullopt;
    }
    // End of file also stops the loop and sets failbit; only badbit means a read error.
    if (in.bad())
        return std::nullopt;
    return out;
}

std::optional<std::string> readFilePrefix(const std::filesystem::path& file, std::size_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string out(maxBytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(maxBytes));
    if (in.bad())
        return std::nullopt;
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

std::string tildePath(const std::filesystem::path& path, const std::filesystem::path& home) {
    std::string text = path.lexically_normal().string();
    std::string root = home.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    // An empty root would match every absolute path and turn "/etc" into "~/etc".
    if (root.size() < 2)
        return text;
    if (text == root)
        return "~";
    // The slash keeps siblings apart: with home "/home/u", "/home/u2/x" stays whole and
    // "/home/u/x" gives "~/x".
    if (text.starts_with(root + "/"))
        return "~" + text.substr(root.size());
    return text;
}

}  // namespace larkspire::diagnostics
