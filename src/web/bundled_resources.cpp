#include "web/bundled_resources.h"

#include <gio/gio.h>

#include <utility>

extern "C" GResource* larkspire_web_resources_get_resource(void);

namespace larkspire::web {

GResource* webResources() {
    return larkspire_web_resources_get_resource();
}

std::optional<std::string> bundledText(GResource* bundle, const std::string& path) {
    if (!bundle)
        return std::nullopt;
    GBytes* bytes =
        g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", data ? size : 0);
    g_bytes_unref(bytes);
    return text;
}

std::string withValues(const platform::Json& values, const std::string& script) {
    if (values.is_null())
        return script;
    // JSON is a subset of JavaScript's expressions, so the serialised object is
    // the value itself, whatever its strings hold.
    return "{ const larkspireValues = " + platform::dumpJson(values) + ";\n" + script + "\n}\n";
}

std::string requiredText(GResource* bundle, const std::string& path) {
    std::optional<std::string> text = bundledText(bundle, path);
    if (!text)
        g_error("%s is not in the program's resources", path.c_str());
    return std::move(*text);
}

std::string pageScript(GResource* bundle, const std::string& path, const platform::Json& values) {
    return withValues(values, requiredText(bundle, path));
}

}  // namespace larkspire::web
