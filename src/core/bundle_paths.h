// The fixed places inside the application bundle. The running bundle is the
// one that holds this executable's real path (<bundle>/Contents/MacOS/Larkspire),
// so a link to the executable elsewhere still finds its bundle. Every location
// is computed on each read; callers test for existence themselves.
#pragma once

#include <filesystem>
#include <optional>

namespace larkspire::core {

class BundlePaths {
  public:
    static std::filesystem::path resources();   // <bundle>/Contents/Resources
    static std::filesystem::path pythonHome();  // resources/python (PYTHONHOME)
    static std::filesystem::path python();      // resources/python/bin/python3.13
    static std::filesystem::path payload();     // resources/app (PYTHONPATH)
    static std::filesystem::path boot();        // resources/desktop/boot.py
    static std::filesystem::path ocrBin();      // resources/desktop/bin (parchex)

    // The bundle folder of an executable: the folder above "Contents/MacOS" when
    // it lies there, else (not inside a bundle) the executable's own folder.
    static std::filesystem::path bundleOf(const std::filesystem::path& executable);

    // The bundle in use: the override when one is set, else the running one.
    static std::filesystem::path bundle();

    // Points every location at another bundle (tests); nothing restores the
    // running bundle.
    static void overrideBundle(std::optional<std::filesystem::path> bundle);
};

}  // namespace larkspire::core
