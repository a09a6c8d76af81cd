/*
 * Turns raw feed bytes into a checked UpdateFeed or the first error met. openEnvelope verifies a
 * signature over the decoded payload and hands back those bytes with the signer's name; only then
 * does open parse them. It next checks the schema, product, bundle, channel, sequence number and
 * dates, lets readRelease validate the release, and finishes with the optional fields. Nothing is
 * stored between calls, so the caller supplies the clock and the highest sequence number seen.
 */
#include "update/update_feed.h"

#include "platform/json.h"
#include "platform/unicode.h"
#include "update/codec.h"
#include "update/json_rules.h"
#include "update/macos_version.h"
#include "update/url.h"

namespace larkspire::update {

using platform::Json;

namespace {

// Longer notes are cut to this many graphemes, not refused.
constexpr std::size_t kNotesLimit = 20000;
// The largest accepted size, 2^32 - 1 bytes, one byte short of 4 GiB.
constexpr std::int64_t kMaxImageSize = 4294967295LL;

const Json* member(const Json& object, std::string_view key) {
    return platform::jsonMember(object, key);
}

// Null means either a missing key or a value of another type, so callers treat both alike. The
// pointer refers into object and is valid only while that document lives.
const std::string* stringMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Exists only after a signature has verified; payload holds the decoded bytes, not the Base64
// text.
struct Envelope {
    std::string payload;
    std::string signer;
};

Result<Envelope, UpdateError> openEnvelope(std::string_view bytes,
                                           const std::vector<TrustedKey>& keys) {
    // Checked before parsing to bound the work spent on unverified input. Exactly maxBytes is
    // still accepted.
    if (bytes.size() > UpdateFeed::maxBytes)
        return UpdateError::tooLarge();
    const auto document = platform::parseJson(bytes);
    if (!document || !document->is_object())
        return UpdateError::notAFeed();

    const std::string* format = stringMember(*document, "format");
    if (!format || *format != UpdateFeed::format)
        return UpdateError::notAFeed();

    const std::string* payloadText = stringMember(*document, "payload");
    if (!payloadText)
        return UpdateError::notAFeed();
    auto payload = decodeBase64(*payloadText);
    if (!payload)
        return UpdateError::notAFeed();

    const Json* signatures = member(*document, "signatures");
    if (!signatures || !signatures->is_array())
        return UpdateError::notAFeed();
    // The shape of the whole array is checked before any signature, so one entry that is not an
    // object rejects the feed even when a valid signature stands ahead of it.
    for (const Json& entry : *signatures) {
        if (!entry.is_object())
            return UpdateError::notAFeed();
    }

    const std::string message = UpdateFeed::signedMessage(*payload);
    // One valid signature is enough. Entries with an unknown key, a missing field or an
    // undecodable signature are passed over, so a feed may also be signed by keys this build does
    // not know. An empty array or an empty key list ends in badSignature.
    for (const Json& entry : *signatures) {
        const std::string* keyID = stringMember(entry, "key_id");
        if (!keyID)
            continue;
        // The key_id only selects which trusted key to try; acceptance depends on verify() below.
        const TrustedKey* key = nullptr;
        for (const TrustedKey& candidate : keys) {
            if (candidate.id() == *keyID) {
                key = &candidate;
                break;
            }
        }
        if (!key)
            continue;
        const std::string* sigText = stringMember(entry, "sig");
        if (!sigText)
            continue;
        const auto sig = decodeBase64(*sigText);
        // An Ed25519 signature is exactly 64 bytes.
        if (!sig || sig->size() != 64)
            continue;
        if (key->verify(message, *sig))
            return Envelope{std::move(*payload), key->name()};
    }
    return UpdateError::badSignature();
}

// Stops at the first bad field and names it in the error. The version, url, size and sha256 are
// required; the other fields have fallbacks.
Result<UpdateRelease, UpdateError> readRelease(const Json& object) {
    const auto bad = [](const char* field) { return UpdateError::badPayload(field); };

    const std::string* versionText = stringMember(object, "version");
    const auto version = versionText ? SemVer::parse(*versionText) : std::nullopt;
    if (!version)
        return bad("版本号");

    const std::string* url = stringMember(object, "url");
    if (!url || !isHttpsUrl(*url))
        return bad("下载地址必须是 https");

    const Json* sizeValue = member(object, "size");
    const auto size = sizeValue ? feedInteger(*sizeValue) : std::nullopt;
    if (!size || *size < 1 || *size > kMaxImageSize)
        return bad("大小");

    const std::string* sha = stringMember(object, "sha256");
    // Only lowercase digits pass, so a digest written with "AB" is refused while the same one with
    // "ab" is accepted.
    if (!sha || sha->size() != 64 ||
        sha->find_first_not_of("0123456789abcdef") != std::string::npos) {
        return bad("sha256");
    }

    bool critical = false;
    // Null counts as absent and means false, but any other non-boolean, such as 1 or "true", is an
    // error.
    if (const Json* value = member(object, "critical"); value && !value->is_null()) {
        if (!value->is_boolean())
            return bad("critical");
        critical = value->get<bool>();
    }

    std::string minMacOS(kDefaultMinimumSystem);
    // Without a string here the default minimum stays; a string that is present must parse.
    if (const std::string* text = stringMember(object, "min_macos")) {
        if (!MacOSVersion::parse(*text))
            return bad("min_macos");
        minMacOS = *text;
    }

    std::optional<std::int64_t> dataVersion;
    // Absent or null leaves the value unset. Otherwise it must be an integer of at least 1, so 0
    // is refused.
    if (const Json* value = member(object, "data_version"); value && !value->is_null()) {
        dataVersion = feedInteger(*value);
        if (!dataVersion || *dataVersion < 1)
            return bad("data_version");
    }

    // These are descriptive, so a missing or non-string value becomes empty text instead of
    // failing the feed.
    const std::string* build = stringMember(object, "build");
    const std::string* notes = stringMember(object, "notes");
    const std::string* published = stringMember(object, "published");

    return UpdateRelease{
        .version = *version,
        .build = build ? *build : std::string(),
        .url = *url,
        .size = *size,
        .sha256 = *sha,
        .minMacOS = std::move(minMacOS),
        .notes = notes ? platform::firstGraphemes(*notes, kNotesLimit) : std::string(),
        .published = published ? *published : std::string(),
        .critical = critical,
        .dataVersion = dataVersion,
    };
}

}  // namespace

const std::vector<std::string>& UpdateFeed::channels() {
    static const std::vector<std::string> list = {"stable", "beta"};
    return list;
}

// Putting the format line in front ties a signature to this format: the same payload signed under
// another format line does not verify.
std::string UpdateFeed::signedMessage(std::string_view payload) {
    std::string message(format);
    message += '\n';
    message += payload;
    return message;
}

Result<UpdateFeed, UpdateError> UpdateFeed::open(std::string_view envelope,
                                                 const std::vector<TrustedKey>& keys,
                                                 std::string_view channel,
                                                 std::string_view bundleID,
                                                 Date now,
                                                 std::optional<std::int64_t> highestSeq) {
    // Kept until the end, since the signer name is copied from it into the result.
    auto opened = openEnvelope(envelope, keys);
    if (!opened)
        return opened.error();

    const auto payload = platform::parseJson(opened->payload);
    if (!payload || !payload->is_object())
        return UpdateError::badPayload("不是 JSON");
    const Json& p = *payload;

    const Json* schema = member(p, "schema");
    const auto schemaValue = schema ? feedInteger(*schema) : std::nullopt;
    // An empty optional never equals 1, so a missing or unreadable schema fails here too.
    if (schemaValue != 1)
        return UpdateError::badPayload("schema 不是 1");

    const std::string* product = stringMember(p, "product");
    if (!product || *product != "Larkspire")
        return UpdateError::wrongApp();
    // The product name alone is not enough; the feed must also name the bundle the caller asked
    // about.
    const std::string* bundle = stringMember(p, "bundle_id");
    if (!bundle || *bundle != bundleID)
        return UpdateError::wrongApp();

    const std::string* channelValue = stringMember(p, "channel");
    // A missing channel is treated as empty text, so a caller asking for "stable" gets
    // wrongChannel, not badPayload.
    const std::string feedChannel = channelValue ? *channelValue : std::string();
    if (feedChannel != channel)
        return UpdateError::wrongChannel(feedChannel);

    const Json* seqValue = member(p, "seq");
    const auto seq = seqValue ? feedInteger(*seqValue) : std::nullopt;
    if (!seq || *seq < 1)
        return UpdateError::badPayload("序号");

    const std::string* generatedText = stringMember(p, "generated");
    const auto generated = generatedText ? parseInternetDateTime(*generatedText) : std::nullopt;
    if (!generated)
        return UpdateError::badPayload("时间");
    const std::string* expiresText = stringMember(p, "expires");
    const auto expires = expiresText ? parseInternetDateTime(*expiresText) : std::nullopt;
    if (!expires)
        return UpdateError::badPayload("时间");

    // Expiry, then replay, both before the release is looked at.
    if (!(now < *expires))
        return UpdateError::expired(*expiresText);
    // An equal number passes, so the current feed can be read again: with 7 as the highest seen, 7
    // and 8 pass and 6 is refused. Without a highest number the check is skipped.
    if (highestSeq && *seq < *highestSeq)
        return UpdateError::replayed(*highestSeq, *seq);

    const Json* releaseObject = member(p, "release");
    if (!releaseObject || !releaseObject->is_object())
        return UpdateError::badPayload("缺少 release");
    auto release = readRelease(*releaseObject);
    if (!release)
        return release.error();

    std::optional<SemVer> minSupported;
    if (const std::string* text = stringMember(p, "min_supported")) {
        minSupported = SemVer::parse(*text);
        if (!minSupported)
            return UpdateError::badPayload("min_supported");
    }

    std::vector<SemVer> withdrawn;
    // Read leniently, and all strings or nothing: ["1.2.0", 3] yields an empty list, while in a
    // list of strings only those that do not parse are left out.
    if (const Json* list = member(p, "withdrawn"); list && list->is_array()) {
        bool allStrings = true;
        for (const Json& entry : *list)
            allStrings = allStrings && entry.is_string();
        if (allStrings) {
            for (const Json& entry : *list) {
                if (auto version = SemVer::parse(entry.get_ref<const std::string&>()))
                    withdrawn.push_back(*version);
            }
        }
    }

    std::optional<std::string> teamID;
    if (const std::string* text = stringMember(p, "team_id")) {
        // Ten characters from A-Z and 0-9: "ABCDE12345" passes, "abcde12345" does not. A value
        // that is not a string leaves the team unset.
        bool valid = text->size() == 10;
        for (char c : *text)
            valid = valid && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        if (!valid)
            return UpdateError::badPayload("team_id");
        teamID = *text;
    }

    // Designated initializers must follow the declaration order in UpdateFeed, so a reordered
    // field there has to move here as well.
    return UpdateFeed{
        .channel = feedChannel,
        .seq = *seq,
        .generated = *generated,
        .expires = *expires,
        .release = std::move(release).value(),
        .minSupported = minSupported,
        .withdrawn = std::move(withdrawn),
        .teamID = std::move(teamID),
        .signer = opened->signer,
    };
}

}  // namespace larkspire::update
