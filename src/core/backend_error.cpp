#include "core/backend_error.h"

#include <string.h>

namespace larkspire::core {

std::string exitStatusText(const platform::ExitStatus& status) {
    if (!status.signalled)
        return "退出码 " + std::to_string(status.code);
    const char* abbreviation = ::sigabbrev_np(status.code);
    const std::string name = abbreviation ? std::string("SIG") + abbreviation : "未知信号";
    return "被信号 " + name + " 结束，信号编号 " + std::to_string(status.code);
}

std::string BackendError::message() const {
    switch (kind_) {
        case Kind::Launch:
            return "后台服务无法启动：" + text_;
        case Kind::Exited:
            return "后台服务启动时意外退出（" + exitStatusText(status_) + "）。";
        case Kind::Timeout:
            return "后台服务长时间没有响应。";
    }
    return {};
}

}  // namespace larkspire::core
