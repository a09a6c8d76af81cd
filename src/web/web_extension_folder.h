// The folder from which the web processes load the shell's module. WebKit
// loads every shared object in it into every web process, so it is used only
// when it holds nothing but our module and nobody else can change either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspire::web {

// Nothing when the folder may be used; otherwise why not (for the log).
std::optional<std::string> webExtensionFolderProblem(const std::filesystem::path& folder,
                                                     const std::string& moduleFile);

}  // namespace larkspire::web
