#include "core/advanced_config.h"

#include <system_error>

#include "platform/private_file.h"

namespace larkspire::core::AdvancedConfig {

namespace {

constexpr std::size_t kTemplateLimit = 1 << 20;

void showError(AlertPresenter& alerts,
               const std::string& title,
               const std::filesystem::path& file,
               const std::string& description) {
    alerts.runModal({AlertSpec::Style::warning,
                     title,
                     file.string() + "\n\n" + description,
                     {"好"},
                     std::nullopt},
                    [](int) {});
}

}  // namespace

std::filesystem::path fileIn(const std::filesystem::path& dataDir) {
    return dataDir / kFileName;
}

std::filesystem::path templateIn(const std::filesystem::path& resources) {
    return resources / "desktop" / "larkspire.env.template";
}

platform::Expected<std::filesystem::path> ensureExists(const std::filesystem::path& file,
                                                       const std::filesystem::path& templateFile) {
    std::error_code error;
    if (std::filesystem::symlink_status(file, error).type() !=
            std::filesystem::file_type::not_found &&
        !error) {
        return file;
    }
    if (auto made = platform::makePrivateDir(file.parent_path()); !made)
        return made.error();
    std::string content;
    if (auto text = platform::readFile(templateFile, kTemplateLimit)) {
        content = std::move(*text);
    } else {
        content = std::string(kFallbackTemplate) + "\n";
    }
    if (auto written = platform::writePrivateAtomically(file, content); !written)
        return written.error();
    return file;
}

void open(const std::filesystem::path& file,
          const std::filesystem::path& templateFile,
          Workspace& workspace,
          AlertPresenter& alerts) {
    auto made = ensureExists(file, templateFile);
    if (!made) {
        showError(alerts, "无法创建配置文件", file, made.error().message);
        return;
    }
    if (auto opened = workspace.openInTextEditor(file); !opened) {
        showError(alerts, "无法打开配置文件", file, opened.error().message);
    }
}

void reveal(const std::filesystem::path& file,
            const std::filesystem::path& templateFile,
            Workspace& workspace,
            AlertPresenter& alerts) {
    auto made = ensureExists(file, templateFile);
    if (!made) {
        showError(alerts, "无法创建配置文件", file, made.error().message);
        return;
    }
    workspace.revealFile(file);
}

}  // namespace larkspire::core::AdvancedConfig
