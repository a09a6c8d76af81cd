#include "update_helper/bundle_swap.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/expected.h"

namespace larkspire::update_helper {

namespace BundleSwap {

namespace {

update::UpdateError failure(int error) {
    return update::UpdateError::install("无法替换 App（" +
                                        platform::Error::fromErrno(error).message + "）");
}

}  // namespace

std::filesystem::path temporaryName(const std::filesystem::path& a) {
    return a.parent_path() / (".Larkspire-swap-" + std::to_string(::getpid()) + ".app");
}

std::optional<update::UpdateError> swap(const std::filesystem::path& a,
                                        const std::filesystem::path& b,
                                        const FileOps& ops) {
    // What follows a swap relies on it: it must outlast a power cut.
    const auto sync = [&] {
        (void)ops.syncFolder(a.parent_path());
        if (b.parent_path() != a.parent_path())
            (void)ops.syncFolder(b.parent_path());
    };
    int error = ops.exchange(a, b);
    if (error == 0) {
        sync();
        return std::nullopt;
    }
    if (error != EINVAL && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS)
        return failure(error);

    // No atomic exchange on this file system: a → temporary, b → a, temporary → b.
    const std::filesystem::path temporary = temporaryName(a);
    if (int e = ops.rename(a, temporary); e != 0)
        return failure(e);
    if (int e = ops.rename(b, a); e != 0) {
        (void)ops.rename(temporary, a);
        return failure(e);
    }
    if (int e = ops.rename(temporary, b); e != 0) {
        // Put both back where they were rather than leave a's bundle under a
        // hidden name that nobody looks for.
        if (ops.rename(a, b) == 0)
            (void)ops.rename(temporary, a);
        return failure(e);
    }
    sync();
    return std::nullopt;
}

}  // namespace BundleSwap

}  // namespace larkspire::update_helper
