// What the web-process module and the shell agree on: the user-message names
// and the protocol version that the shell passes to the module at start-up.
// A module of another version is refused by the shell and logged once.
#pragma once

namespace larkspire::web::DesktopMessageProtocol {

inline constexpr unsigned version = 1;
// A page post: (u version, b from the main frame, s frame URI, s JSON body).
inline constexpr const char* post = "larkspire.desktop";
inline constexpr const char* postSignature = "(ubss)";
// Sent once per page when the module attaches to it: (u version).
inline constexpr const char* hello = "larkspire.hello";
inline constexpr const char* helloSignature = "(u)";
// The file name of the module in its folder.
inline constexpr const char* moduleFile = "larkspire-desktop.so";

}  // namespace larkspire::web::DesktopMessageProtocol
