// The advanced configuration file "larkspire.env" in the data directory, in
// the syntax of the terminal edition's ".env" file, created from the bundle's
// template and opened in the user's text editor or shown in the file manager.
#pragma once

#include <filesystem>
#include <string>

#include "core/alerts.h"
#include "core/app_ui.h"
#include "platform/expected.h"

namespace larkspire::core::AdvancedConfig {

inline constexpr const char* kFileName = "larkspire.env";
// Written when the template cannot be read (followed by one line feed).
inline constexpr const char* kFallbackTemplate =
    "# Larkspire 高级配置（桌面版）——写法与终端版的 .env 相同：一行一项「名称=值」，# "
    "开头的行不生效。\n"
    "# 修改后在「设置 → 高级配置」里点「重新启动后台服务」生效。";

std::filesystem::path fileIn(const std::filesystem::path& dataDir);
// "desktop/larkspire.env.template" in the bundle's resources.
std::filesystem::path templateIn(const std::filesystem::path& resources);

// Creates the file (0600, its folder 0700) from the template, or from the
// fallback text; an existing file is left as it is.
platform::Expected<std::filesystem::path> ensureExists(const std::filesystem::path& file,
                                                       const std::filesystem::path& templateFile);

// Opens the file in the text editor; failures are shown as alerts.
void open(const std::filesystem::path& file,
          const std::filesystem::path& templateFile,
          Workspace& workspace,
          AlertPresenter& alerts);
// Selects the file in the file manager; failures are shown as alerts.
void reveal(const std::filesystem::path& file,
            const std::filesystem::path& templateFile,
            Workspace& workspace,
            AlertPresenter& alerts);

}  // namespace larkspire::core::AdvancedConfig
