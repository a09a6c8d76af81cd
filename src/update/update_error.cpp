/*
 * Turns an error's kind and stored values into the Chinese sentence for the user or the log. Some
 * kinds splice text_ into a fixed sentence, the two numeric kinds print first_ and second_, and
 * the others return a constant.
 */
#include "update/update_error.h"

namespace larkspire::update {

std::string UpdateError::message() const {
    switch (kind_) {
        case Kind::badPayload:
            return "更新信息内容不对：" + text_;
        case Kind::wrongChannel:
            return "更新信息属于另一个渠道（" + text_ + "）";
        case Kind::expired:
            return "更新信息已过期（" + text_ + "），等发行方续签";
        case Kind::replayed:
            // The newly received number comes first: replayed(7, 5) prints "5 < 7".
            return "更新信息比之前收到过的旧（序号 " + std::to_string(second_) + " < " +
                   std::to_string(first_) + "），已忽略";
        case Kind::download:
            return "下载失败：" + text_;
        case Kind::sizeMismatch:
            return "安装包大小不对（应为 " + std::to_string(first_) + " 字节，下载到 " +
                   std::to_string(second_) + " 字节）";
        case Kind::badImage:
            return "安装包无法打开：" + text_;
        case Kind::badBundle:
            return "安装包里的 App 不对：" + text_;
        // These two texts arrive as finished sentences, so no lead-in is added.
        case Kind::codeSignature:
        case Kind::install:
            return text_;
        case Kind::tooLarge:
            return "更新信息文件过大";
        case Kind::notAFeed:
            return "更新信息格式不对";
        case Kind::badSignature:
            return "更新信息的签名无效（不是发行方签发的，或者在传输中被改动过）";
        case Kind::wrongApp:
            return "更新信息不是 Larkspire 桌面版的";
        case Kind::hashMismatch:
            return "安装包的 SHA-256 与更新信息不符，已删除";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

}  // namespace larkspire::update
