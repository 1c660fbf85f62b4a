#pragma once
// One running program per user: the first launch listens on a Unix socket in the user's runtime
// folder; a later launch sends its command line there and ends. The listener accepts only peers
// of the same user (SO_PEERCRED) and messages up to a size cap, reading its connections side by
// side, each within a time bound.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillora::shell {

inline constexpr size_t single_instance_max_message = 256 * 1024;

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// Encodes and decodes the one message a second launch sends.
std::string encode_instance_message(const InstanceMessage& m);
Result<InstanceMessage> decode_instance_message(std::string_view text);

// The channel folder: $XDG_RUNTIME_DIR/com.quillora.tallisen, else <cache folder>/instance (the
// cache folder being $XDG_CACHE_HOME/com.quillora.tallisen or ~/.cache/com.quillora.tallisen);
// created 0700 and refused when another user owns it or others may write to it.
Result<std::filesystem::path> single_instance_dir();

class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;
  enum class Role { Primary, Secondary };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running instance (and starts listening, calling `on_message` on the listener's
  // thread), or, when another one runs, hands `message` to it and reports Secondary.
  Result<Role> acquire(const std::filesystem::path& dir, const InstanceMessage& message, Handler on_message);
  // Stops listening and gives the channel up (before a restart, or once the windows are closed).
  // No launch is answered after it has begun: a later launch becomes the running instance itself.
  void release();
  bool is_primary() const { return lock_fd_ >= 0; }

 private:
  void serve();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Held while a launch is answered and handed on, and while release() begins.
  std::mutex taking_;
  Handler handler_;
};

// Sends one message to the running instance listening at `socket_path` and waits for its
// acknowledgement. Fails when nobody listens or the listener is another user.
Status send_to_running_instance(const std::filesystem::path& socket_path, const InstanceMessage& message);

}  // namespace quillora::shell
