// The store under faults, through the whole program: a process killed in the middle of writing, a
// data folder that cannot be written, a disk full to the last byte, several processes writing to
// one data folder at once. Mounting needs root (tests skip with the reason where they cannot).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "chat/chat_fixture.hpp"
#include "db/database.hpp"
#include "mcp/mcp_support.hpp"
#include "support/bridge_process.hpp"
#include "support/model_mock.hpp"
#include "support/temp_home.hpp"

using namespace quillora;
using quillora::testing::AnalyticsReceiver;
using quillora::testing::BridgeProcess;
using quillora::testing::TempHome;
using quillora::testing::write_file;
namespace fs = std::filesystem;

namespace {
using BJson = BridgeProcess::Json;

// A mount over a folder for the test's life: a small tmpfs, or the folder bound onto itself
// read-only.
class Mount {
 public:
  static Mount tmpfs(const fs::path& at, const std::string& size) {
    Mount m(at);
    std::string options = "size=" + size + ",mode=0700";
    if (m.can_mount()) m.done(::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0);
    return m;
  }
  // Files opened before through the folder's own mount do not count against this new one, so
  // it can be made read-only at once.
  static Mount read_only_bind(const fs::path& at) {
    Mount m(at);
    if (m.can_mount() && m.done(::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0))
      m.done(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
    return m;
  }
  Mount(Mount&& o) noexcept : at_(o.at_), reason_(o.reason_), mounted_(o.mounted_) { o.mounted_ = false; }
  ~Mount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_ && reason_.empty(); }
  const std::string& reason() const { return reason_; }

 private:
  explicit Mount(fs::path at) : at_(std::move(at)) { fs::create_directories(at_); }
  bool can_mount() {
    if (::geteuid() != 0) reason_ = "mounting needs root";
    return reason_.empty();
  }
  bool done(bool ok) {
    if (!ok && reason_.empty()) reason_ = std::string("cannot mount here: ") + std::strerror(errno);
    if (ok) mounted_ = true;
    return ok;
  }
  fs::path at_;
  std::string reason_;
  bool mounted_ = false;
};

// A file that takes every free byte of its file system, until removed.
class Filler {
 public:
  explicit Filler(fs::path p) : path_(std::move(p)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(1 << 16, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  ~Filler() { remove(); }
  void remove() {
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
};

BJson ok(BridgeProcess& b, const std::string& cmd, const BJson& args = BJson::object()) {
  BJson a = b.call(cmd, args);
  EXPECT_TRUE(a.contains("ok")) << cmd << ": " << a.dump() << "\n" << b.stderr_text();
  return a.value("ok", BJson());
}

std::string error_of(BridgeProcess& b, const std::string& cmd, const BJson& args) {
  BJson a = b.call(cmd, args);
  EXPECT_TRUE(a.contains("error")) << cmd << " unexpectedly answered " << a.dump();
  return a.value("error", std::string());
}

BJson item(const std::string& id, int64_t conv, int64_t seq, const std::string& content = "text") {
  return {{"item",
           {{"item_id", id},
            {"conversation_id", conv},
            {"item_type", "user"},
            {"sequence", seq},
            {"content", content},
            {"created_at", "2025-01-01T00:00:00Z"}}}};
}

std::map<std::string, std::string> bridge_env(const TempHome& home, const AnalyticsReceiver& analytics) {
  auto env = home.env();
  env["QUILLORA_ANALYTICS_URL"] = analytics.url();
  return env;
}

// What the seeding left: a desk with a system prompt and a conversation with three items.
struct Seeded {
  std::string desk;
  int64_t conversation = 0;
};

Seeded seed(BridgeProcess& b) {
  Seeded s;
  ok(b, "create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
  s.desk = ok(b, "create_desk", {{"name", "Research"}, {"category", "Work"}, {"systemPrompt", "You are careful."}})["id"];
  s.conversation = ok(b, "create_conversation_for_desk", {{"deskId", s.desk}})["id"];
  for (int i = 1; i <= 3; ++i) ok(b, "save_chat_message_item", item("seed-" + std::to_string(i), s.conversation, i));
  return s;
}

// chattr +i (or -i) on a file or folder; false where the file system has no such flag.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The reads a user makes after a start: every one answers the seeded data.
void expect_reads(BridgeProcess& b, const Seeded& s, int64_t items) {
  BJson desks = ok(b, "get_desks");
  ASSERT_TRUE(desks.is_array() && !desks.empty()) << desks.dump();
  auto seeded = std::find_if(desks.begin(), desks.end(), [&](const BJson& d) { return d["id"] == s.desk; });
  ASSERT_NE(seeded, desks.end()) << desks.dump();
  EXPECT_EQ((*seeded)["systemPrompt"], "You are careful.");
  EXPECT_EQ(ok(b, "get_conversation", {{"id", s.conversation}})["messageCount"], items);
  EXPECT_EQ(ok(b, "load_chat_message_items", {{"conversationId", s.conversation}}).size(), static_cast<size_t>(items));
  EXPECT_TRUE(ok(b, "list_resources").is_array());
}
}  // namespace

TEST(StoreFaults, EveryAnsweredWriteSurvivesAKill) {
  TempHome home;
  AnalyticsReceiver analytics;
  ASSERT_TRUE(db::initialize_database());
  int64_t conv = 0;
  {
    auto c = db::open_app_database();
    ASSERT_TRUE(c->execute("INSERT INTO desks (id, name, category, integrations) VALUES ('d', 'D', 'c', '[]')"));
    ASSERT_TRUE(c->execute("INSERT INTO conversations (user_id, desk_id, title) VALUES (1, 'd', 't')"));
    conv = c->last_insert_rowid();
  }
  std::set<std::string> answered;
  int64_t seq = 0;
  // Killed after a different number of answers each time, with many writes still queued.
  for (int answers_before_kill : {1, 7, 40}) {
    SCOPED_TRACE(answers_before_kill);
    BridgeProcess b(bridge_env(home, analytics));
    std::map<int64_t, std::string> pending;
    for (int i = 0; i < 120; ++i) {
      std::string id = "k" + std::to_string(answers_before_kill) + "-" + std::to_string(i);
      int64_t rid = 1000 * answers_before_kill + i;
      b.send(BJson{{"id", rid}, {"cmd", "save_chat_message_item"}, {"args", item(id, conv, ++seq)}});
      pending[rid] = id;
    }
    int got = 0;
    for (auto& [rid, id] : pending) {
      if (got == answers_before_kill) break;
      auto a = b.wait_answer(rid);
      ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer") << b.stderr_text();
      answered.insert(id);
      ++got;
    }
    b.kill_now();
  }
  // Whatever was answered is stored, and the conversation's counter matches its items.
  auto c = db::open_app_database();
  ASSERT_TRUE(c);
  std::set<std::string> stored;
  auto st = c->prepare("SELECT item_id FROM chat_message_items");
  while (st->step().value_or(false)) stored.insert(st->column_text(0));
  for (const auto& id : answered) EXPECT_TRUE(stored.count(id)) << id << " was answered but is lost";
  auto counts = c->prepare(
      "SELECT message_count, (SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1) FROM "
      "conversations WHERE id = ?1");
  counts->bind(1, conv);
  ASSERT_TRUE(counts->step().value_or(false));
  EXPECT_EQ(counts->column_int(0), counts->column_int(1));
  auto check = c->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");
}

// A chat turn killed while its round's tool runs: the answer the page was told of is stored.
TEST(StoreFaults, ARoundsAnswerSurvivesAKillOnceThePageWasToldOfIt) {
  TempHome home;
  AnalyticsReceiver analytics;
  quillora::testing::ModelMock provider(false);
  provider.answer(quillora::testing::ModelMock::tool_answer(llm::LLMProvider::Anthropic, "sleep", {{"ms", 600000}},
                                                  "Looking it up."));
  auto env = bridge_env(home, analytics);
  env["QUILLORA_ANTHROPIC_BASE_URL"] = provider.url();
  env["QUILLORA_NODE_RUNTIME_DIR"] = quillora::testing::node_runtime_dir();
  int64_t conversation = 0;
  {
    BridgeProcess b(env);
    ok(b, "create_onboarding_user", {{"name", "Ada"}, {"email", "ada@example.com"}});
    ok(b, "set_llm_api_key", {{"provider", "anthropic"}, {"apiKey", "sk-ant-api03-killTESTkey00000"}});
    std::string desk = ok(b, "create_desk", {{"name", "Tools"}, {"category", "Work"}})["id"];
    const BJson fixture = {{"name", "fixture"}, {"transport_type", "Stdio"}, {"command", "node"},
                           {"args", {quillora::testing::fixture_script()}}, {"env", BJson::object()},
                           {"headers", BJson::object()}};
    ok(b, "mcp_add_server", {{"deskId", desk}, {"config", fixture}});
    ASSERT_EQ(ok(b, "mcp_auto_connect_desk_servers", {{"deskId", desk}}).size(), 1u);
    conversation = ok(b, "create_conversation_for_desk", {{"deskId", desk}})["id"];
    b.events.clear();
    b.send({{"id", 77},
            {"cmd", "execute_llm_interaction"},
            {"args",
             {{"content", "Find it"},
              {"fileResourceIds", BJson::array()},
              {"conversationId", conversation},
              {"conversationHistory", BJson::array()},
              {"deskId", desk}}}});
    ASSERT_TRUE(b.wait_event("tool-execution-started")) << b.stderr_text();
    // The page heard of the stored answer before the tool started.
    bool told = false;
    for (const auto& e : b.events)
      told = told || (e["event"] == "conversation-updated" && e["payload"]["conversationId"] == conversation &&
                      e["payload"]["messageCount"] == 2);
    EXPECT_TRUE(told) << BJson(b.events).dump();
    b.kill_now();
  }
  auto c = db::open_app_database();
  ASSERT_TRUE(c);
  auto st = c->prepare(
      "SELECT item_type, content, round_number FROM chat_message_items WHERE conversation_id = ?1 ORDER BY sequence");
  st->bind(1, conversation);
  std::vector<std::string> stored;
  while (st->step().value_or(false))
    stored.push_back(st->column_text(0) + ": " + st->column_text(1));
  EXPECT_EQ(stored, (std::vector<std::string>{"user: Find it", "assistant: Looking it up."}));
  auto counts = c->prepare(
      "SELECT message_count, (SELECT COUNT(*) FROM chat_message_items WHERE conversation_id = ?1) FROM "
      "conversations WHERE id = ?1");
  counts->bind(1, conversation);
  ASSERT_TRUE(counts->step().value_or(false));
  EXPECT_EQ(counts->column_int(0), counts->column_int(1));
}

TEST(StoreFaults, AReadOnlyDataFolderAnswersReadsAndRefusesEachWrite) {
  enum class Left { closed, log_removed, killed };
  struct Case {
    const char* name;
    Left left;
  };
  const Case cases[] = {
      {"closed normally", Left::closed},
      {"log files removed (as an older program or a copy leaves it)", Left::log_removed},
      {"killed, with answered writes only in the log", Left::killed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempHome home;
    AnalyticsReceiver analytics;
    Seeded s;
    std::string gone_id;
    {
      BridgeProcess b(bridge_env(home, analytics));
      s = seed(b);
      write_file(home.root() / "gone.txt", "attached once");
      gone_id = ok(b, "add_or_get_resource", {{"filePath", (home.root() / "gone.txt").string()}})["id"];
      fs::remove(home.root() / "gone.txt");
      if (tc.left == Left::killed) b.kill_now();
      else ASSERT_EQ(b.close_and_wait(), 0);
    }
    if (tc.left == Left::log_removed)
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(home.db_path().string() + suffix);
    auto mount = Mount::read_only_bind(home.data_dir());
    if (!mount.mounted()) GTEST_SKIP() << mount.reason();

    write_file(home.root() / "note.txt", "a note");
    BridgeProcess b(bridge_env(home, analytics));
    expect_reads(b, s, 3);
    // The user gets back in, and reads what needs a signed-in user.
    EXPECT_EQ(ok(b, "restore_session").value("email", ""), "ada@example.com");
    EXPECT_TRUE(ok(b, "get_prompts_for_desk", {{"deskId", s.desk}}).is_array());
    // Looking a resource up tells what is true now, without recording it.
    EXPECT_EQ(ok(b, "get_resource", {{"resourceId", gone_id}})["is_available"], false);
    // Each kind of write is refused with the database's own words, and nothing changes.
    for (auto [cmd, args] : std::vector<std::pair<std::string, BJson>>{
             {"create_desk", {{"name", "New"}, {"category", "Work"}}},
             {"save_chat_message_item", item("refused", s.conversation, 4)},
             {"update_conversation_title", {{"id", s.conversation}, {"title", "Renamed"}}},
             {"create_prompt",
              {{"request", {{"deskId", s.desk}, {"title", "t"}, {"content", "c"}, {"variables", BJson::array()}}}}},
             {"update_desk", {{"deskId", s.desk}, {"name", "Renamed"}, {"category", "Work"}}},
             {"add_or_get_resource", {{"filePath", (home.root() / "note.txt").string()}}},
             {"delete_conversation", {{"id", s.conversation}}},
         }) {
      SCOPED_TRACE(cmd);
      EXPECT_NE(error_of(b, cmd, args).find("attempt to write a readonly database"), std::string::npos);
    }
    expect_reads(b, s, 3);
    EXPECT_EQ(b.close_and_wait(), 0);
    EXPECT_NE(b.stderr_text().find("cannot be written: it is open read-only"), std::string::npos) << b.stderr_text();
  }
}

TEST(StoreFaults, AnImmutableDatabaseFileAnswersReadsAndRefusesEachWrite) {
  TempHome home;
  AnalyticsReceiver analytics;
  auto mount = Mount::tmpfs(home.data_dir(), "16m");
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  Seeded s;
  {
    BridgeProcess b(bridge_env(home, analytics));
    s = seed(b);
    ASSERT_EQ(b.close_and_wait(), 0);
  }
  // chattr +i on the file and its folder.
  if (!set_immutable(home.db_path(), true)) GTEST_SKIP() << "this file system has no immutable flag";
  ASSERT_TRUE(set_immutable(home.data_dir(), true));
  {
    BridgeProcess b(bridge_env(home, analytics));
    expect_reads(b, s, 3);
    EXPECT_NE(error_of(b, "create_desk", {{"name", "New"}, {"category", "Work"}}).find("readonly database"),
              std::string::npos);
    EXPECT_EQ(b.close_and_wait(), 0);
  }
  set_immutable(home.data_dir(), false);
  set_immutable(home.db_path(), false);
}

// A backup moved over the database while the program runs, the old log and index left beside it:
// the program serves the backup from its next command on, writes into it, and leaves on disk,
// once it has ended, the backup with those writes; a new start reads the same.
TEST(StoreFaults, ABackupRestoredWhileTheProgramRunsIsServedAndKept) {
  TempHome home;
  AnalyticsReceiver analytics;
  const fs::path backup = home.root() / "backup.db";
  auto desk_names = [](BridgeProcess& p) {
    std::vector<std::string> names;
    for (const auto& d : ok(p, "get_desks")) names.push_back(d["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
  Seeded s = seed(*b);
  {
    // Another process's connection copies the database, as a backup tool would.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(home.db_path().c_str(), &raw), SQLITE_OK);
    const std::string sql = "VACUUM INTO '" + backup.string() + "'";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  ok(*b, "create_desk", {{"name", "After backup"}, {"category", "Work"}});
  ok(*b, "save_chat_message_item", item("after-backup", s.conversation, 4));
  EXPECT_EQ(desk_names(*b), (std::vector<std::string>{"After backup", "Research"}));
  ASSERT_TRUE(fs::exists(home.db_path().string() + "-wal") && fs::exists(home.db_path().string() + "-shm"));

  fs::rename(backup, home.db_path());  // mv backup.db <data folder>/<database file>
  EXPECT_EQ(desk_names(*b), (std::vector<std::string>{"Research"}));
  expect_reads(*b, s, 3);
  ok(*b, "create_desk", {{"name", "After restore"}, {"category", "Work"}});
  ok(*b, "save_chat_message_item", item("after-restore", s.conversation, 4));
  EXPECT_EQ(desk_names(*b), (std::vector<std::string>{"After restore", "Research"}));
  EXPECT_EQ(b->close_and_wait(), 0) << b->stderr_text();
  EXPECT_NE(b->stderr_text().find("was replaced while it was open"), std::string::npos) << b->stderr_text();

  {
    // The file alone, as it lies on disk.
    sqlite3* raw = nullptr;
    const std::string uri = "file:" + home.db_path().string() + "?immutable=1";
    ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr), SQLITE_OK);
    std::vector<std::string> names, items;
    auto column = [&](const char* sql, std::vector<std::string>& out) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    };
    column("SELECT name FROM desks ORDER BY name", names);
    column("SELECT item_id FROM chat_message_items ORDER BY sequence", items);
    column("PRAGMA integrity_check", items);
    sqlite3_close_v2(raw);
    EXPECT_EQ(names, (std::vector<std::string>{"After restore", "Research"}));
    EXPECT_EQ(items, (std::vector<std::string>{"seed-1", "seed-2", "seed-3", "after-restore", "ok"}));
  }
  b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
  EXPECT_EQ(desk_names(*b), (std::vector<std::string>{"After restore", "Research"}));
  expect_reads(*b, s, 4);
  EXPECT_EQ(b->close_and_wait(), 0);
}

// The database's shared-memory index made immutable while the program runs (chattr +i, root
// only): SQLite had it mapped writable, and a write through that map would kill the process
// (SIGBUS). Instead the program keeps answering: reads as before, each write refused with the
// database's error, also at a new start; once the file can be written again, the same program
// writes again. Nothing written before is lost, and the program ends normally.
TEST(StoreFaults, AnIndexMadeImmutableWhileOpenAnswersReadsAndRefusesWrites) {
  TempHome home;
  AnalyticsReceiver analytics;
  const fs::path shm = home.db_path().string() + "-shm";
  auto b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
  Seeded s = seed(*b);
  ASSERT_TRUE(fs::exists(shm));
  if (!set_immutable(shm, true)) GTEST_SKIP() << "this file system has no immutable flag (or this is not root)";
  struct Unset {
    fs::path p;
    ~Unset() { set_immutable(p, false); }
  } unset{shm};
  auto refused = [&](BridgeProcess& p) {
    EXPECT_NE(error_of(p, "create_desk", {{"name", "New"}, {"category", "Work"}}).find("readonly database"),
              std::string::npos);
    EXPECT_NE(error_of(p, "save_chat_message_item", item("refused", s.conversation, 4)).find("readonly database"),
              std::string::npos);
  };
  expect_reads(*b, s, 3);
  refused(*b);
  expect_reads(*b, s, 3);
  EXPECT_EQ(b->close_and_wait(), 0) << b->stderr_text();

  b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
  expect_reads(*b, s, 3);
  refused(*b);
  ASSERT_TRUE(set_immutable(shm, false));
  ok(*b, "save_chat_message_item", item("after", s.conversation, 4));
  ok(*b, "create_desk", {{"name", "Another"}, {"category", "Work"}});
  expect_reads(*b, s, 4);
  EXPECT_EQ(ok(*b, "get_desks").size(), 2u);
  EXPECT_EQ(b->close_and_wait(), 0) << b->stderr_text();
}

TEST(StoreFaults, AFullDiskKeepsReadsWorkingWritesWholeAndRecovers) {
  TempHome home;
  AnalyticsReceiver analytics;
  auto mount = Mount::tmpfs(home.data_dir(), "8m");
  if (!mount.mounted()) GTEST_SKIP() << mount.reason();
  auto b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
  Seeded s = seed(*b);
  int64_t items = 3;
  auto consistent = [&](BridgeProcess& p) {
    EXPECT_EQ(ok(p, "get_conversation", {{"id", s.conversation}})["messageCount"], items);
    EXPECT_EQ(ok(p, "load_chat_message_items", {{"conversationId", s.conversation}}).size(), static_cast<size_t>(items));
  };
  {
    Filler full(home.data_dir() / "filler");
    expect_reads(*b, s, items);
    // Space the log already holds may take a few more writes; the first that needs more fails
    // whole: no item without its conversation's count, no half of anything.
    std::string refused;
    for (int i = 0; i < 4000 && refused.empty(); ++i) {
      BJson a = b->call("save_chat_message_item", item("full-" + std::to_string(i), s.conversation, items + 1,
                                                        std::string(3000, 'x')));
      if (a.contains("ok")) ++items;
      else refused = a.value("error", "");
    }
    EXPECT_NE(refused.find("database or disk is full"), std::string::npos) << refused;
    EXPECT_NE(error_of(*b, "create_desk", {{"name", "Another"}, {"category", "Work"}}).find("database or disk is full"),
              std::string::npos);
    consistent(*b);
    expect_reads(*b, s, items);
    EXPECT_EQ(ok(*b, "get_desks").size(), 1u);

    // A new start on the full disk serves reads as well.
    EXPECT_EQ(b->close_and_wait(), 0);
    b = std::make_unique<BridgeProcess>(bridge_env(home, analytics));
    expect_reads(*b, s, items);
    consistent(*b);
  }
  // With room again, writes go through on the same process.
  ok(*b, "save_chat_message_item", item("after", s.conversation, items + 1));
  ++items;
  ok(*b, "create_desk", {{"name", "Another"}, {"category", "Work"}});
  consistent(*b);
  EXPECT_EQ(ok(*b, "get_desks").size(), 2u);
  EXPECT_EQ(b->close_and_wait(), 0);
}

TEST(StoreFaults, ProcessesMakingDesksAtOnceGiveEachItsOwnPlace) {
  TempHome home;
  AnalyticsReceiver analytics;
  ASSERT_TRUE(db::initialize_database());
  constexpr int kProcesses = 4, kEach = 60;
  std::vector<std::unique_ptr<BridgeProcess>> procs;
  for (int p = 0; p < kProcesses; ++p) procs.push_back(std::make_unique<BridgeProcess>(bridge_env(home, analytics)));
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEach; ++i)
      procs[p]->send(BJson{{"id", i}, {"cmd", "create_desk"}, {"args", {{"name", fmt::format("p{}-{}", p, i)}, {"category", "x"}}}});
  // Every answer comes after at most all the other writes of the run, each within its busy time-out.
  const auto bound = std::chrono::seconds(5) * kProcesses * kEach;
  for (auto& b : procs)
    for (int i = 0; i < kEach; ++i) {
      auto a = b->wait_answer(i, std::chrono::duration_cast<std::chrono::milliseconds>(bound));
      ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
    }
  BJson desks = ok(*procs[0], "get_desks");
  ASSERT_EQ(desks.size(), static_cast<size_t>(kProcesses * kEach));
  std::set<int> positions;
  for (auto& d : desks) positions.insert(d["position"].get<int>());
  EXPECT_EQ(positions.size(), desks.size());
  EXPECT_EQ(*positions.begin(), 0);
  EXPECT_EQ(*positions.rbegin(), kProcesses * kEach - 1);
}

TEST(StoreFaults, ProcessesAddingOneFileAtOnceAllGetItsOneRow) {
  TempHome home;
  AnalyticsReceiver analytics;
  ASSERT_TRUE(db::initialize_database());
  fs::path file = home.root() / "shared.txt";
  write_file(file, "the same file for everyone");
  constexpr int kProcesses = 3, kEach = 30;
  std::vector<std::unique_ptr<BridgeProcess>> procs;
  for (int p = 0; p < kProcesses; ++p) procs.push_back(std::make_unique<BridgeProcess>(bridge_env(home, analytics)));
  for (auto& b : procs)
    for (int i = 0; i < kEach; ++i)
      b->send(BJson{{"id", i}, {"cmd", "add_or_get_resource"}, {"args", {{"filePath", file.string()}}}});
  const auto bound = std::chrono::seconds(5) * kProcesses * kEach;
  std::multiset<int64_t> counts;
  std::set<std::string> ids;
  for (auto& b : procs)
    for (int i = 0; i < kEach; ++i) {
      auto a = b->wait_answer(i, std::chrono::duration_cast<std::chrono::milliseconds>(bound));
      ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
      counts.insert((*a)["ok"]["access_count"].get<int64_t>());
      ids.insert((*a)["ok"]["id"].get<std::string>());
    }
  // One row, and every call counted exactly once: the answers carry each count from 1 to 90.
  EXPECT_EQ(ids.size(), 1u);
  std::multiset<int64_t> want;
  for (int n = 1; n <= kProcesses * kEach; ++n) want.insert(n);
  EXPECT_EQ(counts, want);
  auto c = db::open_app_database();
  // Only this file's rows: a start in a folder with the help desk's documents adds those too.
  auto st = c->prepare("SELECT COUNT(*), MAX(access_count) FROM resources WHERE path = ?1");
  st->bind(1, fs::canonical(file).string());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_int(0), 1);
  EXPECT_EQ(st->column_int(1), kProcesses * kEach);
}
