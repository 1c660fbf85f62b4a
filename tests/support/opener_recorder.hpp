#pragma once
// QUILLORA_OPENER points at a script that writes its arguments, one per line after their count,
// into a file, for the recorder's life.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/environment.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {

class OpenerRecorder {
 public:
  explicit OpenerRecorder(const std::filesystem::path& dir) : record_(dir / "opened.txt") {
    std::filesystem::path script = dir / "opener.sh";
    write_file(script,
               "#!/bin/sh\n"
               "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$QT_OPENER_RECORD.tmp\"\n"
               "mv \"$QT_OPENER_RECORD.tmp\" \"$QT_OPENER_RECORD\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    set_env("QUILLORA_OPENER", script.string());
    set_env("QT_OPENER_RECORD", record_.string());
  }
  ~OpenerRecorder() {
    unset_env("QUILLORA_OPENER");
    unset_env("QT_OPENER_RECORD");
  }
  // Whether nothing has been recorded (for calls refused before anything is started).
  bool nothing_opened() const { return !std::filesystem::exists(record_); }
  // The recorded lines (waits, bounded, for the detached opener to write them); "" when nothing came.
  std::string opened() {
    for (int i = 0; i < 500 && !std::filesystem::exists(record_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(record_)) return "";
    std::string s = read_file(record_);
    std::filesystem::remove(record_);
    return s;
  }

 private:
  std::filesystem::path record_;
};

}  // namespace quillora::testing
