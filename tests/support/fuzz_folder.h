// The private folder of one fuzz run, made on first use and removed with what
// it holds when the run exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace larkspire::testing {

inline std::filesystem::path& fuzzFolderPath() {
    static std::filesystem::path path;
    return path;
}

inline const std::filesystem::path& fuzzFolder() {
    static const bool made = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "larkspire-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        fuzzFolderPath() = std::filesystem::canonical(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzzFolderPath(), ignored);
        });
        return true;
    }();
    (void)made;
    return fuzzFolderPath();
}

}  // namespace larkspire::testing
