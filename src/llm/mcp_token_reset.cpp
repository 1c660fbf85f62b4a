/*
 * Deletes the stored token files below .mcp in the home folder, then connects the servers of each
 * desk again. clear_mcp_oauth_tokens runs the disk work and the desk lookup as one offloaded job
 * and starts on the desks only when that job succeeded. Within it, reset_token_folder sees to it
 * that the folder exists afterwards, and delete_token_files walks the tree and removes .json files
 * but no folders. A failed deletion therefore stops everything before a server is touched, while
 * files already deleted stay deleted.
 */
#include "llm/mcp_token_reset.hpp"

#include <fmt/format.h>

#include "chat/desks.hpp"
#include "logging/log.hpp"
#include "mcp/connections.hpp"
#include "runtime/paths.hpp"

namespace quillora::llm {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Creates the folder and any missing parent, each new one owner-only.
Status create_token_folder(const fs::path& dir) {
  // Noted before anything is created, since afterwards new folders cannot be told from old ones.
  // With only /a present, /a/b/c yields /a/b/c and /a/b.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this stop the walk would never end.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Only the folders created here are narrowed; parents that existed before keep their
  // permissions.
  for (const auto& p : missing) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

// Deleting the files: blocking work, on the blocking pool.
Status reset_token_folder(const fs::path& dir) {
  std::error_code ec;
  // Looks at the entry itself, so a link counts as present even when its target is gone, and is
  // then recognised as a link.
  auto st = fs::symlink_status(dir, ec);
  if (fs::exists(st)) {
    LOG_INFO(kTokenResetTarget, "🔍 Found .mcp directory at {}", dir.string());
    std::vector<std::string> deleted;
    uint64_t count = 0;
    if (fs::is_symlink(st)) {
      // A link in place of the folder: what it points at is not ours.
      LOG_WARN(kTokenResetTarget, "⚠️ {} is not a plain directory; nothing below it is deleted", dir.string());
    } else {
      // A plain file (or anything else but a folder) fails to be listed, as a folder would.
      QT_TRY_VOID(delete_token_files(dir, deleted, count));
    }
    if (count > 0)
      LOG_INFO(kTokenResetTarget, "🗑️  Deleted {} token files: {}", count, join(deleted));
    else
      LOG_INFO(kTokenResetTarget, "ℹ️  No token files found to delete");
    // Asks the disk again. The deletion removes no folders, so this is true only when something
    // else took the folder away in the meantime.
    if (!fs::exists(fs::symlink_status(dir, ec))) {
      LOG_ERROR(kTokenResetTarget, "❌ .mcp directory WAS DELETED! Recreating it now...");
      if (auto r = create_token_folder(dir); !r) return fail("Failed to recreate .mcp directory: " + r.error());
      LOG_INFO(kTokenResetTarget, "✅ .mcp directory recreated at {}", dir.string());
    } else {
      LOG_INFO(kTokenResetTarget, "✅ .mcp directory and subdirectories PRESERVED at {}", dir.string());
    }
    return {};
  }
  LOG_INFO(kTokenResetTarget, "ℹ️ No .mcp directory found at {}, creating it", dir.string());
  if (auto r = create_token_folder(dir); !r) return fail("Failed to create .mcp directory: " + r.error());
  LOG_INFO(kTokenResetTarget, "📁 Created .mcp directory at {}", dir.string());
  return {};
}

}  // namespace

// The recursion passes the same `deleted` and `count` down, so they add up over the whole tree.
// The first failure ends the walk at every level, and both then still hold what was deleted before
// it.
Status delete_token_files(const fs::path& folder, std::vector<std::string>& deleted, uint64_t& count) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("Failed to read directory {}: {}", folder.string(), ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("Failed to read directory {}: {}", folder.string(), ec.message()));
    const fs::path path = it->path();
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);  // never follows a link
    // An entry whose status cannot be read is passed over and does not fail the reset.
    if (st_ec) continue;
    // A link to a folder is not a folder by this status, so the walk stays inside the tree and
    // cannot run in circles through links.
    if (fs::is_directory(st)) {
      QT_TRY_VOID(delete_token_files(path, deleted, count));
    } else if (fs::is_regular_file(st) && path.extension() == ".json") {
      std::string name = path.filename().string();
      LOG_INFO(kTokenResetTarget, "📄 Deleting token file: {}", name);
      std::error_code rm_ec;
      // remove returns false without an error code when the file is already gone. That counts as a
      // failure too, which is why the message has a text of its own for it.
      if (!fs::remove(path, rm_ec) || rm_ec)
        return fail(fmt::format("Failed to delete file {}: {}", path.string(),
                                rm_ec ? rm_ec.message() : std::string("No such file or directory")));
      // Only the file name is kept, so a/t.json and b/t.json are listed as "t.json, t.json".
      deleted.push_back(std::move(name));
      ++count;
    }
  }
  return {};
}

Task<Result<std::string>> clear_mcp_oauth_tokens(AppHandle app, std::shared_ptr<mcp::MCPRegistry> registry) {
  // File deletion and the desk lookup would block the thread that runs the coroutine, so both go
  // to the pool together.
  auto desks = co_await Runtime::global().offload([]() -> Result<std::vector<chat::Desk>> {
    auto home = paths::home_dir();
    if (!home) return fail("Could not find home directory");
    QT_TRY_VOID(reset_token_folder(*home / ".mcp"));
    return chat::get_desks();
  });
  if (!desks) co_return fail(desks.error());
  uint64_t restarted = 0;
  for (const auto& desk : *desks) {
    // Desks are handled one after another. One that fails adds nothing to the count and does not
    // stop the rest: two desks, one with 2 servers and one failing, report 2.
    auto names = co_await mcp::auto_connect_desk_servers(app, registry, desk.id);
    if (names) restarted += names->size();
  }
  co_return fmt::format(
      "MCP OAuth tokens cleared and {} servers restarted. Servers will need to re-authenticate on next tool use.",
      restarted);
}

}  // namespace quillora::llm
