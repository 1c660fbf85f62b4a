// The plugin commands that need no window: file access inside the file scope (on the blocking
// pool), opening with the system handler by the open rule, and the page's events.
#include "shell/windowless_plugins.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "runtime/opener.hpp"
#include "runtime/runtime.hpp"
#include "shell/capabilities.hpp"

namespace quillora::shell {

namespace {
namespace fs = std::filesystem;

Result<std::string> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("failed to open file at path: " + p.string() + " with error: No such file or directory (os error 2)");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("failed to read file at path: " + p.string());
  return data;
}

Json stat_json(const struct stat& st) {
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode);
  j["isDirectory"] = S_ISDIR(st.st_mode);
  j["isSymlink"] = S_ISLNK(st.st_mode);
  j["size"] = static_cast<uint64_t>(st.st_size);
  j["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  j["atime"] = static_cast<int64_t>(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1000000;
  j["birthtime"] = nullptr;
  j["readonly"] = (st.st_mode & S_IWUSR) == 0;
  j["mode"] = static_cast<uint32_t>(st.st_mode);
  j["uid"] = static_cast<uint32_t>(st.st_uid);
  j["gid"] = static_cast<uint32_t>(st.st_gid);
  return j;
}

Result<Json> run_fs(const Json& args, std::string_view cmd) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
    return fail(std::string("invalid args `path` for command `") + std::string(cmd) + "`: missing field `path`");
  std::string text = args["path"].get<std::string>();
  if (text.starts_with("file://")) text = text.substr(7);
  fs::path p(text);
  QT_TRY_VOID(capabilities::file_scope().check_path(p));
  if (cmd == "read_file") {
    QT_TRY(auto data, read_all(p));
    Json bytes = Json::array();
    for (unsigned char c : data) bytes.push_back(c);
    return bytes;
  }
  if (cmd == "read_text_file") {
    QT_TRY(auto data, read_all(p));
    return Json(lossy_utf8(data));
  }
  if (cmd == "exists") {
    std::error_code ec;
    return Json(fs::exists(p, ec));
  }
  if (cmd == "stat" || cmd == "lstat") {
    struct stat st{};
    int r = cmd == "stat" ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (r != 0) return fail("failed to get metadata of path: " + p.string());
    return stat_json(st);
  }
  if (cmd == "read_dir") {
    std::error_code ec;
    Json entries = Json::array();
    for (const auto& e : fs::directory_iterator(p, ec)) {
      Json j = Json::object();
      j["name"] = e.path().filename().string();
      j["isDirectory"] = e.is_directory(ec);
      j["isFile"] = e.is_regular_file(ec);
      j["isSymlink"] = e.is_symlink(ec);
      entries.push_back(j);
    }
    if (ec) return fail("failed to read directory at path: " + p.string());
    return entries;
  }
  return fail("unsupported file command: " + std::string(cmd));
}


std::atomic<int64_t> g_next_listener{1};

const Json* arg(const commands::Call& call, const char* key) {
  const Json* j = std::get_if<Json>(&call.payload);
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

Result<std::string> text_arg(const commands::Call& call, const char* key) {
  const Json* v = arg(call, key);
  if (!v) return fail(commands::Invocation(call).value_error(key, serde::missing_field(key)));
  if (!v->is_string()) return fail(commands::Invocation(call).value_error(key, serde::invalid_type(*v, "a string")));
  return v->get<std::string>();
}
}  // namespace

bool run_windowless_plugin(commands::Call& call) {
  std::string_view key = call.command;
  if (!key.starts_with("plugin:")) return false;
  key.remove_prefix(7);
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  std::string plugin(key.substr(0, bar)), cmd(key.substr(bar + 1));
  auto respond = [&](commands::Answer a) {
    auto r = std::move(call.respond);
    r(std::move(a));
  };
  if (plugin == "fs") {
    const Json* args = std::get_if<Json>(&call.payload);
    Json copy = args ? *args : Json::object();
    Runtime::global().run_blocking(
        [copy = std::move(copy), cmd, r = std::move(call.respond)] { r(run_fs(copy, cmd)); });
    return true;
  }
  if (plugin == "shell" && cmd == "open") {
    auto path = text_arg(call, "path");
    if (!path) {
      respond(fail(path.error()));
    } else if (auto ok = capabilities::check_shell_open(*path); !ok) {
      respond(fail(ok.error()));
    } else if (auto r = opener::open_with_default(*path); !r) {
      respond(fail(r.error()));
    } else {
      respond(Json(nullptr));
    }
    return true;
  }
  if (plugin == "event") {
    if (cmd == "listen") {
      respond(Json(g_next_listener.fetch_add(1)));
      return true;
    }
    if (cmd == "unlisten") {
      respond(Json(nullptr));
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = text_arg(call, "event");
      if (!event) {
        respond(fail(event.error()));
        return true;
      }
      const Json* payload = arg(call, "payload");
      if (call.app) call.app->emit(*event, payload ? *payload : Json(nullptr));
      respond(Json(nullptr));
      return true;
    }
  }
  return false;
}

}  // namespace quillora::shell
