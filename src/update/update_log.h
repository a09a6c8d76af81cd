// The replaceable line sink of all update code. The application points it at the
// backend log, the update helper at its standard output, and the launch-time
// trial check, for its duration, at "update.log" through appending().
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace larkspire::update {

using UpdateLogSink = std::function<void(const std::string& line)>;

class UpdateLog {
  public:
    static constexpr std::string_view kPrefix = "[desktop] 自动更新：";

    // Replaced only at start-up and around the launch-time trial check, never
    // while update work runs, so it is a plain variable.
    static UpdateLogSink& sink();

    // Sends the prefix followed by line through the current sink.
    static void log(std::string_view line);

    // A sink that appends "yyyy-MM-dd HH:mm:ss <line>\n" (local time) to file with
    // one write per line; the folder is made 0700 and the file 0600 when absent.
    // A line that cannot be written is dropped.
    static UpdateLogSink appending(std::filesystem::path file);
};

}  // namespace larkspire::update
