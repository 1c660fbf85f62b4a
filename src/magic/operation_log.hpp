#pragma once
// The plain-text trace of one magic operation: `<data folder>/magic_logs/<type>_<desk>_<time>.log`,
// a header, then one section per phase. The operation carries its own log file, so phases written
// after an await (on whichever worker resumes it) still reach the right file.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillora::magic {

// The magic_logs folder: created 0700 (with the data folder) when missing, used as it is when it
// exists; a link or anything but a folder in its place is refused.
Result<std::filesystem::path> magic_logs_directory();

// "ConversationTitle_desk_42_20250314_092653.log": "-" in the desk id becomes "_", and characters
// that would leave the folder or are not allowed in file names become "_".
std::string magic_log_file_name(std::string_view operation_type, std::string_view desk_id,
                                std::string_view timestamp);

class MagicOperationLog {
 public:
  // Creates the operation's file (0600, never replacing another one: "_2", "_3", ... go before
  // ".log" when the name is taken) and writes its header.
  static Result<MagicOperationLog> create(std::string_view operation_type, std::string_view desk_id);

  const std::filesystem::path& path() const { return path_; }
  std::string path_text() const { return path_.string(); }

  // Appends one phase section; re-creates the file (0600) when it was deleted.
  Status phase(std::string_view name, std::string_view content) const;
  // The same, with the content given in pieces written one after the other: a long text (a whole
  // model answer) goes to the file as it is, without a copy joined to its neighbours.
  Status phase(std::string_view name, std::initializer_list<std::string_view> content) const;

 private:
  explicit MagicOperationLog(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The local time as "2025-03-14 09:26:53.589".
std::string magic_log_timestamp();

}  // namespace quillora::magic
