// The user defaults: a small JSON object in $XDG_CONFIG_HOME/Larkspire/defaults.json,
// read once and written atomically (0600) on every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace larkspire::web {

class DefaultsStore {
  public:
    explicit DefaultsStore(std::filesystem::path file);
    // The application's store.
    static DefaultsStore& standard();

    std::optional<double> doubleValue(const std::string& key) const;
    void setDouble(const std::string& key, double value);
    const platform::Json* value(const std::string& key) const;
    void setValue(const std::string& key, platform::Json value);

    const std::filesystem::path& file() const { return file_; }

  private:
    void save();

    std::filesystem::path file_;
    platform::Json values_ = platform::Json::object();
};

}  // namespace larkspire::web
