// Fuzzes the signed feed reader. Inputs whose first byte is even go in as a
// whole envelope; the others are signed with a key made at start-up and go in
// as the payload, so the payload reader is reached past the signature check.
#include <cstdint>
#include <cstdlib>

#include "../test_support.h"
#include "update/update_feed.h"

using namespace larkspire::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const testing::TestKey key;
    static const std::vector<TrustedKey> keys = {key.trusted("release")};
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Date now{testing::kNow};
    if (data[0] % 2 == 0) {
        (void)UpdateFeed::open(input, keys, "stable", testing::kBundleID, now, std::nullopt);
        return 0;
    }
    const std::string envelope = testing::signedEnvelope(input, key);
    const auto feed = UpdateFeed::open(envelope, keys, "stable", testing::kBundleID, now, 5);
    if (envelope.size() <= UpdateFeed::maxBytes && !feed.ok() &&
        (feed.error() == UpdateError::badSignature() || feed.error() == UpdateError::notAFeed())) {
        std::abort();  // a properly signed envelope must get past the envelope stage
    }
    if (feed.ok() && (feed->seq < 5 || feed->release.size < 1 || feed->release.sha256.size() != 64))
        std::abort();
    return 0;
}
