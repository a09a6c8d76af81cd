#include "app/backend_error.h"

namespace larkspire::app {

std::string BackendError::message() const {
    switch (kind_) {
        case Kind::Launch:
            return "后台服务无法启动：" + text_;
        case Kind::Exited:
            return "后台服务启动时意外退出（退出码 " + std::to_string(status_) + "）。";
        case Kind::Timeout:
            return "后台服务长时间没有响应。";
    }
    return {};
}

}  // namespace larkspire::app
