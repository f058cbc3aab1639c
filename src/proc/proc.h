#pragma once
// Child processes (ffmpeg, ffprobe, the packager, the CLI): argument vectors,
// never a shell; output captured or streamed; the whole process group is
// killed when the Context ends.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::proc {

struct Options {
  std::string cwd;
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  bool clear_env = false;                  // start from an empty environment instead
  std::string stdin_data;
  size_t max_capture = 16u << 20;  // per stream; the rest is dropped
  // Called with each chunk as it arrives (captured as well unless it returns false).
  std::function<bool(std::string_view)> on_stdout, on_stderr;
  // The child is killed (SIGKILL) when the thread that started it dies with
  // its process, however that happens: a killed worker leaves no encoder.
  bool die_with_parent = false;
};

struct Exit {
  int code = 0;  // exit status, or 128+signal
  bool signaled = false;
  std::string out, err;
};

inline constexpr ErrorKind kNotFound{"executable file not found in $PATH"};

// Runs argv to completion (or until ctx ends: then the group is killed and the
// context's error returned). A non-zero exit is not an error here.
Result<Exit> Run(const Context& ctx, const std::vector<std::string>& argv, const Options& opt = {});
// The path of a program found on PATH ("" when none).
std::string LookPath(std::string_view name);

}  // namespace vostrel::proc
