#include "update/code_seal.h"

#include <deque>
#include <set>

#include "update/bundle_tree.h"
#include "update/codec.h"
#include "update/record_json.h"
#include "update/seal_settings.h"
#include "update/text.h"

namespace larkspire::update {

using platform::Json;

namespace Seal {

// The list is split at ';' once, on the first call, and kept until the program exits, so the
// returned reference stays usable. Empty pieces are skipped without using up a number: "aa;;bb"
// yields the names anchor-1 and anchor-2.
const std::vector<TrustedKey>& compiledInAnchors() {
    static const std::vector<TrustedKey> anchors = [] {
        std::vector<UpdateKeyEntry> entries;
        std::string_view list = LARKSPIRE_SEAL_ANCHOR_KEYS;
        int index = 1;
        while (!list.empty()) {
            const std::size_t end = list.find(';');
            const std::string_view hex = list.substr(0, end);
            if (!hex.empty())
                entries.push_back({"anchor-" + std::to_string(index++), std::string(hex)});
            list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        }
        return TrustedKey::fromEntries(entries);
    }();
    return anchors;
}

// The ASCII ranges are compared directly, so the answer does not depend on the locale.
bool isTeamID(std::string_view text) {
    if (text.size() != 10)
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}  // namespace Seal

namespace {

// Upper case is refused so that a digest or key has one spelling; verifySeal compares digests as
// text with the lower-case output of hexString.
bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Empty parts are kept, because callers reject a path on seeing one: "a//b" gives "a", "", "b" and
// "a/" gives "a", "". The <= in the loop yields the part after a trailing slash; an empty path
// gives one empty part.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// An absolute link into the system's own tree, written in normal form: the
// bundle's Python runtime links the distribution's standard library this way.
bool isSystemTarget(std::string_view target) {
    constexpr std::string_view prefix = "/usr/";
    if (target.substr(0, prefix.size()) != prefix)
        return false;
    // The leading slash is dropped so that it does not count as an empty part. "/usr/lib/x"
    // passes, while "/usr/../etc" and a bare "/usr/" fail. Only the text is judged; the disk is
    // not read.
    for (const auto& part : splitPath(target.substr(1))) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// Writes only the members that belong to the entry's type. entryFromJson counts the members of
// each type, so a member added here must be added there too, or encoded seals no longer decode.
Json entryJson(const SealEntry& entry) {
    Json object = Json::object();
    switch (entry.type) {
        case SealEntry::Type::file:
            object["type"] = "file";
            object["sha256"] = entry.sha256;
            object["size"] = entry.size;
            object["executable"] = entry.executable;
            break;
        case SealEntry::Type::directory:
            object["type"] = "directory";
            break;
        case SealEntry::Type::link:
            object["type"] = "link";
            object["target"] = entry.target;
            break;
    }
    return object;
}

std::optional<SealEntry> entryFromJson(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto type = platform::jsonString(value.value("type", Json()));
    if (!type)
        return std::nullopt;
    SealEntry entry;
    if (*type == "file") {
        const Json* sha = platform::jsonMember(value, "sha256");
        const Json* size = platform::jsonMember(value, "size");
        const Json* executable = platform::jsonMember(value, "executable");
        // The count of four includes "type"; together with the three lookups it rules out unknown
        // members as well as missing ones.
        if (value.size() != 4 || !sha || !size || !executable)
            return std::nullopt;
        auto shaText = platform::jsonString(*sha);
        auto sizeValue = platform::jsonInt(*size);
        auto exec = platform::jsonBool(*executable);
        // A negative size is turned away before the cast to unsigned below, where -1 would become
        // a huge value.
        if (!shaText || !isLowerHex(*shaText, 64) || !sizeValue || *sizeValue < 0 || !exec)
            return std::nullopt;
        entry.type = SealEntry::Type::file;
        entry.sha256 = *shaText;
        entry.size = static_cast<std::uint64_t>(*sizeValue);
        entry.executable = *exec;
    } else if (*type == "directory") {
        if (value.size() != 1)
            return std::nullopt;
        entry.type = SealEntry::Type::directory;
    } else if (*type == "link") {
        const Json* target = platform::jsonMember(value, "target");
        if (value.size() != 2 || !target)
            return std::nullopt;
        auto text = platform::jsonString(*target);
        // linkStaysInside calls front() on targets, so an empty one must not get through.
        if (!text || text->empty() || !isValidUtf8(*text))
            return std::nullopt;
        entry.type = SealEntry::Type::link;
        entry.target = *text;
    } else {
        return std::nullopt;
    }
    return entry;
}

// Without the signature this is the content that the developer key signs. The certificate stays
// part of it, so exchanging the certificate breaks that signature as well.
Json documentJson(const SealDocument& document, bool withSignature) {
    Json object = Json::object();
    object["format"] = Seal::format;
    object["identifier"] = document.identifier;
    Json entries = Json::object();
    for (const auto& [path, entry] : document.entries)
        entries[path] = entryJson(entry);
    object["entries"] = std::move(entries);
    if (document.certificate)
        object["certificate"] = document.certificate->toJson();
    if (withSignature && document.signature)
        object["signature"] = *document.signature;
    return object;
}

// Names found in a bundle may be any bytes; the texts go into logs and JSON
// records, so what is not valid UTF-8 or is a control character shows as "?".
std::string displayable(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte only suggests a length; isValidUtf8 decides. On failure a single byte is
        // replaced, so reading picks up again at the next character: in "a", 0xFF, "b" the bad
        // byte asks for four bytes, only two remain, and the result is "a?b".
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        const std::string_view piece = text.substr(i, length);
        if (piece.size() == length && isValidUtf8(piece) && !(lead < 0x20 || lead == 0x7f)) {
            out += piece;
            i += length;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// The detail passes through displayable here, so callers may append raw paths from a bundle. The
// document is left unset; a caller that has one adds it.
SealVerification failure(SealVerification::Outcome outcome, std::string_view detail) {
    SealVerification result;
    result.outcome = outcome;
    result.detail = displayable(detail);
    return result;
}

}  // namespace

// The first line differs from the one in SealDocument::signedMessage, so a signature over one kind
// of message does not fit the other.
std::string SealCertificate::signedMessage(std::string_view key, std::string_view team) {
    Json object = Json::object();
    object["key"] = key;
    object["team"] = team;
    return std::string(Seal::certificateFormat) + "\n" + encodeRecordJson(object);
}

Json SealCertificate::toJson() const {
    Json object = Json::object();
    object["anchor"] = anchor;
    object["key"] = key;
    object["team"] = team;
    object["signature"] = signature;
    return object;
}

std::optional<SealCertificate> SealCertificate::fromJson(const Json& value) {
    if (!value.is_object() || value.size() != 4)
        return std::nullopt;
    SealCertificate certificate;
    // Pairs each name with the field that receives it. With the member count checked above, a
    // certificate holds exactly these four, each of them text.
    for (auto [name, field] :
         {std::pair{"anchor", &certificate.anchor}, std::pair{"key", &certificate.key},
          std::pair{"team", &certificate.team}, std::pair{"signature", &certificate.signature}}) {
        const Json* member = platform::jsonMember(value, name);
        auto text = member ? platform::jsonString(*member) : std::nullopt;
        if (!text)
            return std::nullopt;
        *field = *text;
    }
    // Only the form is checked here, including that the signature is Base64; whether the signature
    // holds is decided in verifySeal.
    if (!isLowerHex(certificate.anchor, 16) || !isLowerHex(certificate.key, 64) ||
        !Seal::isTeamID(certificate.team) || !decodeBase64(certificate.signature)) {
        return std::nullopt;
    }
    return certificate;
}

std::string SealDocument::signedMessage() const {
    return std::string(Seal::format) + "\n" + encodeRecordJson(documentJson(*this, false));
}

std::string SealDocument::encode() const {
    return encodeRecordJson(documentJson(*this, true));
}

// Parses the bytes into a document, encodes that document again and compares the two. This turns
// away extra whitespace, a different key order or a repeated key, which parsing alone could let
// pass. A failure at any step gives nothing, not a partly filled document.
std::optional<SealDocument> SealDocument::decode(std::string_view bytes) {
    if (bytes.size() > Seal::maxBytes)
        return std::nullopt;
    const auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& object = *parsed;
    for (auto it = object.begin(); it != object.end(); ++it) {
        static const std::set<std::string> known = {"format", "identifier", "entries",
                                                    "certificate", "signature"};
        if (!known.count(it.key()))
            return std::nullopt;
    }
    const Json* format = platform::jsonMember(object, "format");
    // An empty optional is unequal to any string, so a "format" that is not text fails in the same
    // comparison.
    if (!format || platform::jsonString(*format) != std::string(Seal::format))
        return std::nullopt;
    SealDocument document;
    const Json* identifier = platform::jsonMember(object, "identifier");
    auto identifierText = identifier ? platform::jsonString(*identifier) : std::nullopt;
    if (!identifierText || identifierText->empty())
        return std::nullopt;
    document.identifier = *identifierText;

    const Json* entries = platform::jsonMember(object, "entries");
    if (!entries || !entries->is_object() || entries->size() > Seal::maxEntries)
        return std::nullopt;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        // The seal cannot contain its own digest, so neither it nor its folder may be listed.
        // verifySeal skips the same two paths when it goes through the tree; the two places must
        // agree.
        if (!isSealPath(it.key()) || it.key() == Seal::folder || it.key() == Seal::file)
            return std::nullopt;
        auto entry = entryFromJson(it.value());
        if (!entry)
            return std::nullopt;
        document.entries.emplace(it.key(), std::move(*entry));
    }

    const Json* certificate = platform::jsonMember(object, "certificate");
    const Json* signature = platform::jsonMember(object, "signature");
    // Both or neither: a developer seal has the pair, an ad-hoc seal has none. verifySeal
    // dereferences the signature whenever there is a certificate and depends on this.
    if ((certificate == nullptr) != (signature == nullptr))
        return std::nullopt;
    if (certificate) {
        document.certificate = SealCertificate::fromJson(*certificate);
        auto signatureText = platform::jsonString(*signature);
        if (!document.certificate || !signatureText || !decodeBase64(*signatureText))
            return std::nullopt;
        document.signature = *signatureText;
    }
    // One byte form only: what is verified is exactly what was read.
    if (document.encode() != bytes)
        return std::nullopt;
    return document;
}

bool isSealPath(std::string_view path) {
    if (path.empty() || !isValidUtf8(path))
        return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    // A leading, trailing or doubled slash shows up as an empty part, so absolute paths fail here
    // too: "/a" splits into "" and "a".
    for (const auto& part : splitPath(path)) {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    return true;
}

// Walks the target one component at a time: at is the place reached so far, relative to the bundle
// root, and rest is what remains. For a link "a/b" to "../c", at starts as "a", ".." empties it
// and "c" lies inside; with "../../c" the second ".." finds at empty and the answer is false. A
// path that is not listed, or is no link, also gives false.
bool linkStaysInside(const std::map<std::string, SealEntry>& entries, const std::string& path) {
    auto found = entries.find(path);
    if (found == entries.end() || found->second.type != SealEntry::Type::link)
        return false;
    std::vector<std::string> at = splitPath(path);
    at.pop_back();
    std::deque<std::string> rest;
    const std::string& firstTarget = found->second.target;
    if (firstTarget.front() == '/')
        return isSystemTarget(firstTarget);
    for (auto& part : splitPath(firstTarget))
        rest.push_back(std::move(part));
    int hops = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (at.empty())
                return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        auto link = entries.find(joinPath(at));
        // A name that is not among the entries counts as a plain one, so this decides where a link
        // leads, not whether its target exists.
        if (link == entries.end() || link->second.type != SealEntry::Type::link)
            continue;
        // A link "a" to "a" comes back here every round. Forty further links may be followed; the
        // 41st ends a walk that might otherwise never finish.
        if (++hops > 40)
            return false;  // a loop; the kernel would give up too
        const std::string& target = link->second.target;
        if (target.front() == '/')
            return isSystemTarget(target);  // the rest of the path lies in the system tree
        // The link's own name gives way to its target, whose parts go ahead of the remaining ones.
        // With "d" linking to "e/f", the path "d/../g" becomes "e/f/../g" and ends at "e/g";
        // shortening the text first would wrongly give "g".
        at.pop_back();
        auto parts = splitPath(target);
        rest.insert(rest.begin(), parts.begin(), parts.end());
    }
    return true;
}

// Cuts the text into tokens first, then matches clauses from the left. Clauses may come in any
// order but each at most once, since a repeated one reaches the final else. The quoted flag keeps
// a value such as "and" from being read as the joining word.
std::optional<SealRequirement> SealRequirement::compile(std::string_view text) {
    struct Token {
        std::string text;
        bool quoted;
    };
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (text[i] == '"') {
            const std::size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            std::string value(text.substr(i + 1, end - i - 1));
            for (unsigned char c : value) {
                // There is no escape syntax, as a value simply ends at the next quote, so a
                // backslash is refused instead of being taken literally.
                if (c < 0x20 || c == '\\')
                    return std::nullopt;
            }
            tokens.push_back({std::move(value), true});
            i = end + 1;
            continue;
        }
        std::size_t end = i;
        // A bare word ends at a space or a quote. Thus = "X" and ="X" give the same two tokens,
        // while leaf[subject.OU]="X" glues the equals sign to the word before it and is refused.
        while (end < text.size() && text[end] != ' ' && text[end] != '"')
            ++end;
        tokens.push_back({std::string(text.substr(i, end - i)), false});
        i = end;
    }
    // Both helpers check the index, so looking ahead as far as at + 3 may run past the last token.
    auto word = [&](std::size_t at, std::string_view expected) {
        return at < tokens.size() && !tokens[at].quoted && tokens[at].text == expected;
    };
    auto quoted = [&](std::size_t at) { return at < tokens.size() && tokens[at].quoted; };

    SealRequirement requirement;
    std::size_t at = 0;
    bool any = false;
    // Empty text fails in the first round because no clause matches. A trailing "and" fails in the
    // next round, when no tokens are left.
    while (true) {
        if (word(at, "anchor") && word(at + 1, "trusted") && !requirement.anchorTrusted) {
            requirement.anchorTrusted = true;
            at += 2;
        } else if (word(at, "identifier") && quoted(at + 1) && !requirement.identifier) {
            requirement.identifier = tokens[at + 1].text;
            at += 2;
        } else if (word(at, "certificate") && word(at + 1, "leaf[subject.OU]") &&
                   word(at + 2, "=") && quoted(at + 3) && !requirement.team) {
            requirement.team = tokens[at + 3].text;
            at += 4;
        } else {
            return std::nullopt;
        }
        any = true;
        if (at == tokens.size())
            break;
        if (!word(at, "and"))
            return std::nullopt;
        ++at;
    }
    if (!any)
        return std::nullopt;
    return requirement;
}

SealVerification readSeal(const std::filesystem::path& bundle) {
    auto bytes = readTreeFile(bundle, std::string(Seal::file), Seal::maxBytes);
    if (!bytes) {
        if (bytes.error().missing)
            return failure(SealVerification::Outcome::noSeal, "没有代码签名");
        return failure(SealVerification::Outcome::unreadable, bytes.error().text);
    }
    auto document = SealDocument::decode(bytes.value());
    if (!document)
        return failure(SealVerification::Outcome::unreadable, "签名文件格式不对");
    // The outcome keeps its default, valid, which at this point means only that the seal was read
    // and decoded.
    SealVerification result;
    result.document = std::move(document);
    return result;
}

SealVerification verifySeal(const std::filesystem::path& bundle,
                            const SealRequirement* requirement,
                            const std::vector<TrustedKey>& anchors) {
    using Outcome = SealVerification::Outcome;
    SealVerification read = readSeal(bundle);
    if (read.outcome != Outcome::valid)
        return read;
    const SealDocument& document = *read.document;
    auto broken = [&](std::string_view detail) {
        SealVerification result = failure(Outcome::broken, detail);
        result.document = document;
        return result;
    };

    if (document.certificate) {
        const SealCertificate& certificate = *document.certificate;
        const TrustedKey* anchor = nullptr;
        for (const TrustedKey& candidate : anchors) {
            if (candidate.id() == certificate.anchor)
                anchor = &candidate;
        }
        const auto anchorSignature = decodeBase64(certificate.signature);
        if (!anchor || !anchorSignature ||
            !anchor->verify(SealCertificate::signedMessage(certificate.key, certificate.team),
                            *anchorSignature)) {
            return broken("开发者证书不是受信任的发行方签发的");
        }
        const auto developer = TrustedKey::from(certificate.key, "developer");
        const auto signature = decodeBase64(*document.signature);
        if (!developer || !signature || !developer->verify(document.signedMessage(), *signature))
            return broken("签名与内容不符");
    }

    for (const auto& [path, entry] : document.entries) {
        if (entry.type == SealEntry::Type::link && !linkStaysInside(document.entries, path))
            return broken("符号链接指向包外：" + path);
    }

    auto tree = listTree(bundle, Seal::maxEntries + 2);
    if (!tree)
        return broken(tree.error().text);
    FileHasher hasher;
    std::set<std::string> seen;
    for (const TreeEntry& item : tree.value()) {
        if (item.path == Seal::folder || item.path == Seal::file)
            continue;
        auto found = document.entries.find(item.path);
        if (found == document.entries.end())
            return broken("多了文件：" + item.path);
        seen.insert(item.path);
        const SealEntry& sealed = found->second;
        switch (sealed.type) {
            case SealEntry::Type::directory:
                if (item.type != TreeEntry::Type::directory)
                    return broken("文件被改动：" + item.path);
                break;
            case SealEntry::Type::link:
                if (item.type != TreeEntry::Type::link)
                    return broken("文件被改动：" + item.path);
                if (item.target != sealed.target)
                    return broken("符号链接被改动：" + item.path);
                break;
            case SealEntry::Type::file: {
                if (item.type != TreeEntry::Type::file)
                    return broken("文件被改动：" + item.path);
                auto digest = hashTreeFile(bundle, item.path, hasher);
                if (!digest)
                    return broken(digest.error().text);
                const std::uint32_t mode = digest.value().mode;
                if ((mode & 07000) != 0 || ((mode & 0111) != 0) != sealed.executable)
                    return broken("文件权限被改动：" + item.path);
                const Sha256Digest& sha = digest.value().sha256;
                if (digest.value().size != sealed.size ||
                    hexString(std::string_view(reinterpret_cast<const char*>(sha.data()),
                                               sha.size())) != sealed.sha256) {
                    return broken("文件被改动：" + item.path);
                }
                break;
            }
        }
    }
    for (const auto& [path, entry] : document.entries) {
        if (!seen.count(path))
            return broken("缺少文件：" + path);
    }

    if (requirement) {
        auto unmet = [&](std::string_view detail) {
            SealVerification result = failure(Outcome::requirementFailed, detail);
            result.document = document;
            return result;
        };
        if (requirement->identifier && *requirement->identifier != document.identifier) {
            return unmet("签名标识是 " + document.identifier + "，要求是 " +
                         *requirement->identifier);
        }
        if ((requirement->anchorTrusted || requirement->team) && !document.certificate)
            return unmet("没有开发者证书");
        if (requirement->team && *requirement->team != document.certificate->team) {
            return unmet("Team ID 是 " + document.certificate->team + "，要求是 " +
                         *requirement->team);
        }
    }
    return read;
}

}  // namespace larkspire::update
