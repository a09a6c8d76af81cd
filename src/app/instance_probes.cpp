#include "app/instance_probes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "app/bundle_paths.h"
#include "platform/plist.h"
#include "platform/private_file.h"

namespace larkspire::app::InstanceProbes {

namespace {

constexpr std::size_t kProcFileLimit = 1 << 20;

std::optional<std::string> readProcFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kProcFileLimit)
            break;
    }
    return text;
}

}  // namespace

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    auto plist = platform::PropertyList::readFile(bundle / "Contents" / "Info.plist");
    if (!plist)
        return std::nullopt;
    return plist->string("CFBundleIdentifier");
}

bool isLarkspire(pid_t pid, const std::optional<std::string>& identifier) {
    if (pid < 1 || !identifier)
        return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto stat = readProcFile(proc + "/stat");
    if (!stat)
        return false;
    const auto paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size())
        return false;
    const char state = (*stat)[paren + 2];
    if (state == 'Z' || state == 'X')
        return false;

    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", error);
    if (error)
        return false;
    const auto other = bundleIdentifier(BundlePaths::bundleOf(exe));
    if (!other || *other != *identifier)
        return false;

    const auto cmdline = readProcFile(proc + "/cmdline");
    if (!cmdline)
        return false;
    const auto first = cmdline->find('\0');
    if (first != std::string::npos) {
        const auto second = cmdline->find('\0', first + 1);
        const std::string argument = cmdline->substr(
            first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        if (argument == "--update-helper")
            return false;
    }
    return true;
}

bool isFlockHeld(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0)
        return false;
    const auto locks = readProcFile("/proc/locks");
    if (!locks)
        return false;
    std::istringstream lines(*locks);
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; waiters carry "->".
        std::istringstream fields(line);
        std::string id, type, mode, access, pid, where;
        fields >> id >> type;
        if (type == "->")
            continue;
        fields >> mode >> access >> pid >> where;
        if (type != "FLOCK" || access != "WRITE")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (inode == info.st_ino && major == ::major(info.st_dev) && minor == ::minor(info.st_dev))
            return true;
    }
    return false;
}

bool helperRunning(const std::filesystem::path& dataDir) {
    return isFlockHeld(dataDir / "desktop-update" / "helper.lock");
}

bool dataDirWritable(const std::filesystem::path& dataDir) {
    std::filesystem::path folder = dataDir;
    std::error_code error;
    while (!folder.empty() && !std::filesystem::exists(folder, error)) {
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return !folder.empty() && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace larkspire::app::InstanceProbes
