// The assembled Larkspire.app in the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/plist.h"

namespace {

namespace fs = std::filesystem;

// The folders come in as build definitions, so the tests look at this build's output whatever the
// working directory is. The later paths build on the earlier ones, so keep the order.
const fs::path kBuild = LARKSPIRE_BUILD_DIR;
const fs::path kSource = LARKSPIRE_SOURCE_DIR;
const fs::path kBundle = kBuild / "Larkspire.app";
const fs::path kResources = kBundle / "Contents" / "Resources";

// Reads the raw bytes. A file that cannot be opened gives an empty text instead of an error, so
// its absence shows up as a difference from the expected content.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The version values are compared with the definitions this test was compiled with, which exposes
// a property list left from an earlier configuration.
TEST(BundleLayoutTest, InfoPlistCarriesTheBuildIdentity) {
    auto plist = larkspire::platform::PropertyList::readFile(kBundle / "Contents" / "Info.plist");
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->string("CFBundleIdentifier"), "com.quendal.larkspire");
    EXPECT_EQ(plist->string("CFBundleExecutable"), "Larkspire");
    EXPECT_EQ(plist->string("CFBundleShortVersionString"), LARKSPIRE_VERSION);
    EXPECT_EQ(plist->string("CFBundleVersion"), LARKSPIRE_BUILD);
    EXPECT_EQ(plist->string("LarkspireVersion"), LARKSPIRE_FULL_VERSION);
    EXPECT_EQ(plist->string("LSMinimumSystemVersion"), LARKSPIRE_MINIMUM_SYSTEM);
    // Only the presence of the key is checked, not its value.
    EXPECT_TRUE(plist->contains("LarkspireDataVersion"));
}

TEST(BundleLayoutTest, PythonIsACopyOfDebiansInterpreterWithItsLibraryLinked) {
    const fs::path python = kResources / "python" / "bin" / "python3.13";
    // symlink_status looks at the entry itself. A plain status would follow a link and accept it
    // as a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(python))) << "must be a copy, not a link";
    EXPECT_EQ(::access(python.c_str(), X_OK), 0);
    // Follows the system's link to the versioned program, for example python3.13. That file name
    // then serves as the name of the library folder below.
    const fs::path debian = fs::canonical("/usr/bin/python3");
    EXPECT_EQ(contentOf(python), contentOf(debian));

    const fs::path library = kResources / "python" / "lib" / debian.filename();
    ASSERT_TRUE(fs::is_symlink(library));
    EXPECT_EQ(fs::read_symlink(library), fs::path("/usr/lib") / debian.filename());
    // Goes through the link, so it also proves that the target exists and holds a standard
    // library.
    EXPECT_TRUE(fs::exists(library / "encodings" / "__init__.py"));
}

// Compares in both directions: the first pass finds files that are missing or differ in the
// bundle, the second finds entries that the source no longer has.
TEST(BundleLayoutTest, PayloadMirrorsTheBackendFolder) {
    const fs::path source = kSource / "backend" / "app";
    const fs::path payload = kResources / "app";
    ASSERT_TRUE(fs::is_directory(source));
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path relative = fs::relative(entry.path(), source);
        // Searches the whole relative path, so files inside a cache folder are skipped along with
        // the folder itself.
        if (relative.string().find("__pycache__") != std::string::npos)
            continue;
        if (!entry.is_regular_file())
            continue;
        ++files;
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two whole files.
        // The message names the path instead.
        EXPECT_TRUE(contentOf(payload / relative) == contentOf(entry.path()))
            << relative << " differs";
    }
    // An empty source folder would pass the loop without a single comparison.
    EXPECT_GT(files, 0u);
    for (const auto& entry : fs::recursive_directory_iterator(payload)) {
        const fs::path relative = fs::relative(entry.path(), payload);
        EXPECT_TRUE(fs::exists(source / relative)) << relative << " is left over in the bundle";
        EXPECT_NE(entry.path().extension(), ".pyc") << relative;
    }
    EXPECT_EQ(contentOf(kResources / "desktop" / "boot.py"),
              contentOf(kSource / "backend" / "desktop" / "boot.py"));
    EXPECT_TRUE(fs::is_directory(kResources / "desktop" / "bin"));
}

TEST(BundleLayoutTest, BinHoldsLinksIntoTheBundleOnly) {
    const fs::path bin = kBuild / "bin";
    ASSERT_TRUE(fs::is_directory(bin));
    for (const auto& entry : fs::directory_iterator(bin)) {
        EXPECT_TRUE(fs::is_symlink(entry.symlink_status())) << entry.path() << " is a copy";
        // Resolves the link completely and throws if it leads nowhere, so a dangling link also
        // fails the test. The bundle path is resolved as well, because links in the build path
        // would otherwise spoil the prefix comparison.
        const fs::path target = fs::canonical(entry.path());
        const fs::path bundle = fs::canonical(kBundle);
        // The added slash keeps a sibling such as "Larkspire.app-old" from passing as a place
        // inside the bundle.
        EXPECT_TRUE(target.string().starts_with(bundle.string() + "/")) << target;
    }
    // The programs are checked only where the build has put a link to them, so a build without
    // them still passes.
    if (fs::exists(bin / "Larkspire")) {
        EXPECT_EQ(fs::canonical(bin / "Larkspire"),
                  fs::canonical(kBundle / "Contents/MacOS/Larkspire"));
    }
    if (fs::exists(bin / "parchex")) {
        EXPECT_EQ(fs::canonical(bin / "parchex"),
                  fs::canonical(kResources / "desktop/bin/parchex"));
    }
}

// Runs the assembler on a small source tree of the test's own.
class AssemblerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "larkspire-assemble-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so pattern holds the real folder
        // name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "backend/app/larkspire");
        fs::create_directories(root_ / "backend/desktop");
        fs::create_directories(root_ / "resources/desktop");
        write(root_ / "backend/app/larkspire/__init__.py", "");
        write(root_ / "backend/app/larkspire/old.py", "x = 1\n");
        // Planted so that the copy has a cache folder to leave out.
        fs::create_directories(root_ / "backend/app/larkspire/__pycache__");
        write(root_ / "backend/app/larkspire/__pycache__/old.cpython-311.pyc", "junk");
        write(root_ / "backend/desktop/boot.py", "print('boot')\n");
        write(root_ / "resources/Info.plist.in", "template");
        write(root_ / "resources/larkspire.env.template", "# settings\n");
        write(root_ / "resources/LarkspireMark.svg", "<svg/>");
        write(root_ / "Info.plist", "<plist/>");
        write(root_ / "program", "#!/bin/sh\n");
        write(root_ / "module.so", "module");
        // A newly written file has no execute permission, and this one stands in for the program.
        fs::permissions(root_ / "program", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the assembler starts. The parent folder must already exist.
    static void write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    // Runs the real assembler script on the small tree and returns its exit value, or -1 if it
    // could not be started or gave no status within 60 seconds. Tests that expect success compare
    // with 0, so both failures show.
    int assemble(bool withProgram) {
        larkspire::platform::SpawnOptions options;
        options.executable = (kSource / "tools" / "assemble-bundle").string();
        options.arguments = {"--bundle",     (root_ / "out/Larkspire.app").string(),
                             "--info-plist", (root_ / "Info.plist").string(),
                             "--python",     "/usr/bin/python3",
                             "--backend",    (root_ / "backend").string(),
                             "--resources",  (root_ / "resources").string(),
                             "--bin-dir",    (root_ / "out/bin").string(),
                             "--stamp",      (root_ / "stamp").string()};
        // Without these arguments the run is like a build that produces neither the program nor
        // the web extension.
        if (withProgram) {
            options.arguments.push_back("--executable");
            options.arguments.push_back((root_ / "program").string());
            options.arguments.push_back("--web-extension");
            options.arguments.push_back((root_ / "module.so").string());
        }
        // A fixed PATH keeps the developer's own tools out of the run.
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = larkspire::platform::ChildProcess::spawn(std::move(options));
        if (!child)
            return -1;
        auto status = child.value()->waitFor(std::chrono::seconds(60));
        return status ? status->value() : -1;
    }

    fs::path root_;
};

TEST_F(AssemblerTest, CopiesAfreshAndLinksThePrograms) {
    ASSERT_EQ(assemble(true), 0);
    const fs::path bundle = root_ / "out/Larkspire.app";
    const fs::path resources = bundle / "Contents/Resources";
    EXPECT_EQ(contentOf(resources / "app/larkspire/old.py"), "x = 1\n");
    EXPECT_FALSE(fs::exists(resources / "app/larkspire/__pycache__"));
    EXPECT_EQ(contentOf(resources / "desktop/larkspire.env.template"), "# settings\n");
    EXPECT_EQ(contentOf(resources / "LarkspireMark.svg"), "<svg/>");
    // The template lies in the resources folder but is only an input. The finished property list
    // arrives through its own argument and goes to Contents.
    EXPECT_FALSE(fs::exists(resources / "Info.plist.in"));
    EXPECT_EQ(contentOf(bundle / "Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(contentOf(bundle / "Contents/MacOS/Larkspire"), "#!/bin/sh\n");
    EXPECT_EQ(contentOf(resources / "web-extensions/module.so"), "module");
    ASSERT_TRUE(fs::is_symlink(root_ / "out/bin/Larkspire"));
    // A relative link stays valid when the output folder is moved as a whole.
    EXPECT_TRUE(fs::read_symlink(root_ / "out/bin/Larkspire").is_relative());
    EXPECT_EQ(fs::canonical(root_ / "out/bin/Larkspire"),
              fs::canonical(bundle / "Contents/MacOS/Larkspire"));

    // A file deleted from the backend vanishes; a program no longer built goes.
    fs::remove(root_ / "backend/app/larkspire/old.py");
    write(root_ / "backend/app/larkspire/new.py", "y = 2\n");
    // Assembles into the same bundle again, with one source file exchanged and no program, so
    // whatever the second run does not supply has to disappear.
    ASSERT_EQ(assemble(false), 0);
    EXPECT_FALSE(fs::exists(resources / "app/larkspire/old.py"));
    EXPECT_EQ(contentOf(resources / "app/larkspire/new.py"), "y = 2\n");
    EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS/Larkspire"));
    EXPECT_FALSE(fs::exists(resources / "web-extensions"));
    // symlink_status sees the link itself. With a plain exists() a link left dangling after the
    // program's removal would look as if it were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "out/bin/Larkspire")));
}

// Spawns the script itself because assemble() has the system interpreter built in. Apart from the
// output bundle's name, --python is the only argument that differs.
TEST_F(AssemblerTest, RefusesAnInterpreterThatIsNotDebians) {
    write(root_ / "fakepython", "#!/bin/sh\n");
    larkspire::platform::SpawnOptions options;
    options.executable = (kSource / "tools" / "assemble-bundle").string();
    options.arguments = {"--bundle",     (root_ / "out/L.app").string(),
                         "--info-plist", (root_ / "Info.plist").string(),
                         "--python",     (root_ / "fakepython").string(),
                         "--backend",    (root_ / "backend").string(),
                         "--resources",  (root_ / "resources").string(),
                         "--bin-dir",    (root_ / "out/bin").string(),
                         "--stamp",      (root_ / "stamp").string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    auto child = larkspire::platform::ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(child);
    auto status = child.value()->waitFor(std::chrono::seconds(60));
    // Separates a script that hangs from one that refuses: only a real exit status may go on to
    // the next check.
    ASSERT_TRUE(status);
    EXPECT_NE(status->value(), 0);
    // A refused run must leave no stamp, or it would look like a finished one.
    EXPECT_FALSE(fs::exists(root_ / "stamp"));
}

}  // namespace
