// The page's file commands through the headless bridge: every granted command works inside the
// file scope, and a link flipped by another process while the commands run never leads outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/bridge_process.hpp"
#include "support/temp_home.hpp"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
using Json = BridgeProcess::Json;

class FilePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = home_.root() / "elsewhere" / "deep";  // two levels below home: outside the scope
    write_file(outside_ / "secret.txt", std::string(1234, 'S'));
    write_file(home_.root() / "inside.txt", "inside");
    write_file(home_.root() / "indir" / "in.txt", "in");
    write_file(home_.root() / "note.txt", "hello\nworld\r\nlast");
  }
  std::string at(const std::string& name) const { return (home_.root() / name).string(); }

  TempHome home_;
  fs::path outside_;
};

// Replaces `link` again and again by a link to `a`, then to `b` (each replacement atomic).
class LinkFlipper {
 public:
  LinkFlipper(fs::path link, fs::path a, fs::path b) : link_(std::move(link)) {
    fs::create_symlink(a, link_);
    thread_ = std::thread([this, a, b] {
      const fs::path tmp = link_.string() + ".next";
      while (!stop_) {
        for (const auto& target : {b, a}) {
          std::error_code ec;
          fs::remove(tmp, ec);
          fs::create_symlink(target, tmp, ec);
          fs::rename(tmp, link_, ec);
        }
      }
    });
  }
  ~LinkFlipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(FilePluginTest, AFlippingLinkNeverLeadsOutsideTheScope) {
  LinkFlipper file(home_.root() / "flip.txt", home_.root() / "inside.txt", outside_ / "secret.txt");
  LinkFlipper absent(home_.root() / "flip-absent", home_.root() / "missing.txt", outside_ / "secret.txt");
  LinkFlipper dir(home_.root() / "flipdir", home_.root() / "indir", outside_);
  BridgeProcess bridge(home_.env());

  struct Case {
    std::string cmd;
    std::string path;
    // True when an answer shows something of the outside.
    std::function<bool(const Json&)> escaped;
    // A link asked for itself may be replaced between its opening and its metadata: then it is gone.
    bool may_vanish = false;
  };
  const std::vector<Case> cases{
      {"plugin:fs|read_text_file", at("flip.txt"), [](const Json& ok) { return ok != "inside"; }},
      {"plugin:fs|read_file", at("flip.txt"), [](const Json& ok) { return ok.size() != 6; }},
      {"plugin:fs|stat", at("flip.txt"), [](const Json& ok) { return ok["size"] != 6; }},
      // The link's own size is the length of the name it holds.
      {"plugin:fs|lstat", at("flip.txt"),
       [this](const Json& ok) { return ok["size"] != at("inside.txt").size(); }, true},
      {"plugin:fs|exists", at("flip-absent"), [](const Json& ok) { return ok == true; }},
      {"plugin:fs|read_dir", at("flipdir"),
       [](const Json& ok) { return ok.size() != 1 || ok[0]["name"] != "in.txt"; }},
  };
  constexpr int kReads = 3000, kBatch = 250;
  long id = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    int escapes = 0, allowed = 0, refused = 0;
    for (int done = 0; done < kReads; done += kBatch) {
      const long first = id;
      for (int i = 0; i < kBatch; ++i) bridge.send({{"id", id++}, {"cmd", c.cmd}, {"args", {{"path", c.path}}}});
      for (long k = first; k < id; ++k) {
        auto answer = bridge.wait_answer(k);
        ASSERT_TRUE(answer) << "no answer for " << k;
        if (answer->contains("ok")) {
          ++allowed;
          escapes += c.escaped((*answer)["ok"]);
        } else {
          const std::string error = (*answer)["error"].get<std::string>();
          if (c.may_vanish && error.find("No such file or directory") != std::string::npos) continue;
          ++refused;
          EXPECT_EQ(error.rfind("forbidden path: " + c.path, 0), 0u) << answer->dump();
        }
      }
    }
    EXPECT_EQ(escapes, 0) << allowed << " allowed, " << refused << " refused";
    EXPECT_GT(refused, 0);
  }
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST_F(FilePluginTest, EveryGrantedCommandWorksInsideTheScope) {
  ASSERT_EQ(::mkfifo((home_.root() / "pipe").c_str(), 0600), 0);
  write_file(home_.root() / "big", "");
  fs::resize_file(home_.root() / "big", 65ull << 20);  // sparse: larger than one read may be
  fs::create_symlink(outside_ / "secret.txt", home_.root() / "leads-out");
  BridgeProcess bridge(home_.env());
  auto ok = [&](const std::string& cmd, const Json& args) {
    auto a = bridge.call("plugin:fs|" + cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("ok", Json());
  };
  auto error = [&](const std::string& cmd, const Json& args) {
    auto a = bridge.call("plugin:fs|" + cmd, args);
    EXPECT_TRUE(a.contains("error")) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("error", std::string());
  };
  const std::string secret = (outside_ / "secret.txt").string();

  // A file opened for reading: read, seek, fstat.
  Json rid = ok("open", {{"path", at("note.txt")}, {"options", {{"read", true}}}});
  ASSERT_TRUE(rid.is_number());
  EXPECT_EQ(ok("read", {{"rid", rid}, {"len", 5}}), Json({104, 101, 108, 108, 111}));
  EXPECT_EQ(ok("seek", {{"rid", rid}, {"offset", -4}, {"whence", 2}}), 13);  // "hello\nworld\r\nlast": 17 bytes
  EXPECT_EQ(ok("read", {{"rid", rid}, {"len", 100}}), Json({108, 97, 115, 116}));
  EXPECT_EQ(ok("read", {{"rid", rid}, {"len", 100}}), Json::array());
  EXPECT_EQ(ok("fstat", {{"rid", rid}})["size"], 17);
  EXPECT_EQ(error("open", {{"path", at("note.txt")}, {"options", {{"write", true}}}}),
            "forbidden open option: write (files are opened for reading only)");
  EXPECT_EQ(error("open", {{"path", secret}}), "forbidden path: " + secret);
  EXPECT_EQ(error("read", {{"rid", 999999}, {"len", 1}}), "bad resource id: 999999");

  // Lines, read one by one until none is left.
  Json lines = ok("read_text_file_lines", {{"path", at("note.txt")}});
  for (const Json& want : {Json("hello"), Json("world"), Json("last"), Json(nullptr)})
    EXPECT_EQ(ok("read_text_file_lines_next", {{"rid", lines}}), want);
  EXPECT_EQ(error("read_text_file_lines_next", {{"rid", lines}}), "bad resource id: " + lines.dump());

  // Folders: made with the mode asked for (0755 by default), only inside the scope, nothing
  // made on the way to a refused one.
  EXPECT_TRUE(ok("mkdir", {{"path", at("made")}}).is_null());
  EXPECT_TRUE(ok("mkdir", {{"path", at("open-made")}, {"options", {{"mode", 0777}}}}).is_null());
  EXPECT_EQ(fs::status(home_.root() / "made").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home_.root() / "open-made").permissions(), fs::perms(0777));
  EXPECT_NE(error("mkdir", {{"path", at("made")}}).find("File exists"), std::string::npos);
  EXPECT_EQ(error("mkdir", {{"path", at("x/y")}, {"options", {{"recursive", true}}}}), "forbidden path: " + at("x/y"));
  EXPECT_FALSE(fs::exists(home_.root() / "x"));
  EXPECT_EQ(error("mkdir", {{"path", (outside_ / "new").string()}}), "forbidden path: " + (outside_ / "new").string());

  // Metadata: a link in the scope that leads out of it is refused like what it leads to.
  EXPECT_EQ(error("stat", {{"path", at("leads-out")}}), "forbidden path: " + at("leads-out"));
  EXPECT_EQ(error("exists", {{"path", at("leads-out")}}), "forbidden path: " + at("leads-out"));
  EXPECT_EQ(ok("exists", {{"path", at("no-such-file")}}), false);

  // No blocking on a FIFO, no reading of a file beyond the limit.
  EXPECT_NE(error("read_file", {{"path", at("pipe")}}).find("not a regular file"), std::string::npos);
  EXPECT_NE(error("read_text_file", {{"path", at("big")}}).find("larger than"), std::string::npos);

  // A watch reports the entries that the scope allows, and ends with unwatch.
  EXPECT_EQ(error("watch", {{"paths", {secret}}}), "forbidden path: " + secret);
  Json watch = ok("watch", {{"paths", {home_.root().string()}}, {"options", {{"recursive", false}}}});
  ASSERT_TRUE(watch.is_number());
  write_file(home_.root() / ".hidden-entry", "unseen");
  write_file(home_.root() / "fresh.txt", "new");
  auto ev = bridge.wait_event("fs-watch");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], Json({{"rid", watch}, {"kind", "create"}, {"paths", {at("fresh.txt")}}}));
  EXPECT_TRUE(ok("unwatch", {{"rid", watch}}).is_null());
  EXPECT_EQ(error("unwatch", {{"rid", watch}}), "bad resource id: " + watch.dump());
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST_F(FilePluginTest, LinksAreDescribedOnlyWhenTheyLeadInsideTheScope) {
  struct Link {
    const char* name;
    fs::path target;
    bool inside;
  };
  const Link links[] = {
      {"to-inside", home_.root() / "inside.txt", true},
      {"to-inside-relative", "inside.txt", true},
      {"to-inside-dir", home_.root() / "indir", true},
      {"dangling-inside", home_.root() / "not-yet.txt", true},
      {"to-outside", outside_ / "secret.txt", false},
      {"to-outside-relative", "elsewhere/deep/secret.txt", false},
      {"to-outside-dir", outside_, false},
      {"dangling-outside", outside_ / "not-there.txt", false},
      {"through-inside-link", home_.root() / "to-outside", false},  // a chain that ends outside
  };
  for (const auto& l : links) fs::create_symlink(l.target, home_.root() / l.name);
  BridgeProcess bridge(home_.env());

  auto listing = bridge.call("plugin:fs|read_dir", {{"path", home_.root().string()}});
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  std::map<std::string, Json> entries;
  for (const auto& e : listing["ok"]) entries[e["name"].get<std::string>()] = e;

  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    auto a = bridge.call("plugin:fs|lstat", {{"path", at(l.name)}});
    const Json& entry = entries[l.name];
    EXPECT_EQ(entry["isSymlink"], true);
    if (l.inside) {
      ASSERT_TRUE(a.contains("ok")) << a.dump();
      EXPECT_EQ(a["ok"]["isSymlink"], true);
      EXPECT_EQ(a["ok"]["size"], l.target.string().size());
      continue;
    }
    EXPECT_EQ(a.value("error", std::string()), "forbidden path: " + at(l.name)) << a.dump();
    // A listing tells no more of what the link leads to than a dangling link would.
    EXPECT_EQ(entry["isFile"], false);
    EXPECT_EQ(entry["isDirectory"], false);
  }
  EXPECT_EQ(entries["to-inside"]["isFile"], true);
  EXPECT_EQ(entries["to-inside-dir"]["isDirectory"], true);
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

}  // namespace
}  // namespace quillora::testing
