// Whether this launch offers the import of terminal-edition data instead of
// starting the backend on the data directory.
#pragma once

#include <array>
#include <filesystem>

namespace larkspire::app::FirstRun {

// Files whose presence means the data directory is already in use.
inline constexpr std::array<const char*, 2> kDataMarkers{"larkspire.db", "harness.db"};

bool offersImport(const std::filesystem::path& dataDir, bool customDataDir);

}  // namespace larkspire::app::FirstRun
