#include "core/system_error_text.h"

#include <cerrno>
#include <utility>

namespace larkspire::core {

namespace {

struct ErrnoText {
    int code;
    const char* text;
};

constexpr ErrnoText kTexts[] = {
    {EACCES, "权限不够"},
    {EPERM, "不允许这样操作"},
    {EROFS, "文件系统是只读的"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "超出了磁盘配额"},
    {ENOENT, "文件或文件夹不存在"},
    {ENOTDIR, "路径中有一项不是文件夹"},
    {EISDIR, "这是一个文件夹"},
    {EEXIST, "已经存在"},
    {ENOTEMPTY, "文件夹不是空的"},
    {ELOOP, "路径上是一个链接（或链接太多）"},
    {ENAMETOOLONG, "名称太长"},
    {EIO, "输入/输出错误"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "系统中打开的文件太多"},
    {ENOMEM, "内存不足"},
    {EBUSY, "正在被使用"},
    {ETXTBSY, "程序文件正在被使用"},
    {ENOEXEC, "不是可以运行的程序"},
    {EAGAIN, "资源暂时不可用"},
    {EXDEV, "不能跨文件系统移动"},
    {EINVAL, "参数无效"},
};

}  // namespace

std::string systemErrorText(const platform::Error& error) {
    for (const ErrnoText& entry : kTexts) {
        if (error.code != 0 && entry.code == error.code)
            return entry.text;
    }
    return error.message;
}

}  // namespace larkspire::core
