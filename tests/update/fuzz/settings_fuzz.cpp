// Fuzzes the configuration file's line reader and the settings resolution: the
// result is always one of the two channels with an https address.
#include <cstdint>
#include <cstdlib>

#include "update/update_settings.h"
#include "update/url.h"

using namespace larkspire::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto env = UpdateSettings::parseEnv(text);
    for (const auto& [key, value] : env) {
        if (key.rfind("LARKSPIRE_UPDATE_", 0) != 0 || key.find('\n') != std::string::npos)
            std::abort();
    }
    const auto settings =
        UpdateSettings::resolve(env, UpdateSettings::Info{{"LarkspireUpdateChannel", "beta"}});
    if (settings.channel != "stable" && settings.channel != "beta")
        std::abort();
    if (!isHttpsUrl(settings.feedURL))
        std::abort();
    return 0;
}
