// Makes the calling thread subject to file permissions, as a desktop user is:
// a test that runs as root lowers CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from
// its effective set for the life of the object and raises them again after. For
// other users it changes nothing. Capabilities belong to a thread, so only file
// operations on this thread are affected.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace larkspire::testing {

class FilePermissionsEnforced {
  public:
    FilePermissionsEnforced() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
            lowered[i] = saved_[i];
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~FilePermissionsEnforced() {
        if (lowered_)
            (void)::syscall(SYS_capset, &header_, saved_);
    }
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

    // Whether permissions now hold for this thread.
    bool active() const { return lowered_ || ::geteuid() != 0; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
    bool lowered_ = false;
};

}  // namespace larkspire::testing
