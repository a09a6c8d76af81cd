// Checks of the program's resource bundles without a display: every file of a
// bundle, whether a script is JavaScript (JavaScriptCore's own parser) and
// what it evaluates to, and whether a style is GTK CSS.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json.h"
#include "web/bundled_resources.h"

namespace larkspire::testing {

// The paths of every file under folder ("/…/"), sub-folders included.
inline std::vector<std::string> bundleFiles(GResource* bundle, const std::string& folder) {
    std::vector<std::string> files;
    char** children = g_resource_enumerate_children(bundle, folder.c_str(),
                                                    G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!children)
        return files;
    for (char** child = children; *child; ++child) {
        const std::string path = folder + *child;
        if (path.back() == '/') {
            for (std::string& file : bundleFiles(bundle, path))
                files.push_back(std::move(file));
        } else {
            files.push_back(path);
        }
    }
    g_strfreev(children);
    return files;
}

// The engine's message for a script that does not parse; "" when it does.
inline std::string scriptSyntaxError(const std::string& script) {
    JSCContext* context = jsc_context_new();
    JSCException* exception = nullptr;
    const JSCCheckSyntaxResult result =
        jsc_context_check_syntax(context, script.data(), static_cast<gssize>(script.size()),
                                 JSC_CHECK_SYNTAX_MODE_SCRIPT, "script.js", 1, &exception);
    std::string message;
    if (result != JSC_CHECK_SYNTAX_RESULT_SUCCESS) {
        char* report = exception ? jsc_exception_report(exception) : nullptr;
        message = report ? report : "does not parse";
        g_free(report);
    }
    g_clear_object(&exception);
    g_object_unref(context);
    return message;
}

// A JavaScript engine without a page: scripts run in one global scope, as the
// scripts of a page do; prelude sets up the globals they reach for.
class ScriptEngine {
  public:
    explicit ScriptEngine(const std::string& prelude = {}) : context_(jsc_context_new()) {
        if (!prelude.empty())
            json(prelude);
    }
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;
    ~ScriptEngine() { g_object_unref(context_); }

    // The JSON of the script's value; "!" and the message when it threw.
    std::string json(const std::string& script) {
        JSCValue* value =
            jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
        std::string answer;
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            answer = std::string("!") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context_);
        } else if (char* text = jsc_value_to_json(value, 0)) {
            answer = text;
            g_free(text);
        }
        g_object_unref(value);
        return answer;
    }

  private:
    JSCContext* context_;
};

// GTK's message for a style it cannot parse; "" when it parses.
inline std::string gtkStyleError(const std::string& text) {
    GtkCssProvider* css = gtk_css_provider_new();
    GError* error = nullptr;
    std::string message;
    if (!gtk_css_provider_load_from_data(css, text.data(), static_cast<gssize>(text.size()),
                                         &error))
        message = error ? error->message : "does not parse";
    g_clear_error(&error);
    g_object_unref(css);
    return message;
}

// What is wrong with the files under folder: a file that is empty or not
// UTF-8, a script (.js) that does not parse on its own or inside a values
// block, a GTK style (one of gtkStyles) that GTK cannot parse. Page styles
// (other .css) are GTK-foreign CSS; the page tests check them.
inline std::vector<std::string> bundleProblems(GResource* bundle,
                                               const std::string& folder,
                                               const std::vector<std::string>& gtkStyles) {
    std::vector<std::string> problems;
    const auto ends = [](const std::string& path, const std::string& suffix) {
        return path.size() > suffix.size() &&
               path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (const std::string& path : bundleFiles(bundle, folder)) {
        GBytes* bytes =
            g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        gsize size = 0;
        const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
        const std::string text(data, size);
        if (bytes)
            g_bytes_unref(bytes);
        if (text.empty() ||
            !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            problems.push_back(path + ": empty or not UTF-8");
        } else if (ends(path, ".js")) {
            for (const std::string& script :
                 {text, web::withValues(platform::Json::object(), text)}) {
                if (std::string error = scriptSyntaxError(script); !error.empty())
                    problems.push_back(path + ": " + error);
            }
        } else if (std::find(gtkStyles.begin(), gtkStyles.end(), path) != gtkStyles.end()) {
            if (std::string error = gtkStyleError(text); !error.empty())
                problems.push_back(path + ": " + error);
        } else if (!ends(path, ".css")) {
            problems.push_back(path + ": neither a script nor a style");
        }
    }
    if (problems.empty() && bundleFiles(bundle, folder).empty())
        problems.push_back(folder + ": no files");
    return problems;
}

}  // namespace larkspire::testing
