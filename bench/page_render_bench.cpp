// Large answers in the real page, under a private X display through WebKitWebDriver: the longest
// the page's thread is held at a time while a conversation of large answers (a 300 KB line, a
// 300-deep list, a 3,000-deep quote, a 5 MB answer) opens, beside the floor of the same run:
// opening a conversation of one short answer. The two are opened in turn, and the ratio of the
// longest holds is printed with its min/median/max.
// And one large answer at a time (a 300 KB line, a 5 MB answer), in a program drawing as it does on
// this machine: the click until the answer's first screenful is painted, until all of it is drawn,
// and the longest hold of the page meanwhile, beside the floor of the same run, in turn with it:
// the same text drawn the plain way (one element's text, set at once) over the page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/ratios.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace quillora::testing;
using namespace quillora::testing::e2e;

struct Session {
  VirtualDisplay display;
  TempHome home;
  std::unique_ptr<WebDriver> driver;
  std::string error;

  // `machine_drawing`: the windows draw as the program's do outside automation on this machine.
  explicit Session(bool machine_drawing = false) {
    Env env = home.env();
    env["DISPLAY"] = display.name();
    if (machine_drawing) env["QUILLORA_AUTOMATION_DRAWING"] = "machine";
    env["QUILLORA_LOG_STYLE"] = "never";
    point_services_at_nothing(env);
    driver = std::make_unique<WebDriver>(env, home.root() / "driver", QT_SOURCE_DIR);
    if (!driver->ready() || !driver->new_session(QT_EXECUTABLE, {"--automation"})) {
      error = "the driver did not start the program";
      return;
    }
    if (!eventually([&] { return driver->handles().size() == 1; })) {
      error = "no main window";
      return;
    }
    driver->switch_to(driver->handles()[0].get<std::string>());
    driver->invoke("create_onboarding_user", {{"name", "Bench"}, {"email", "bench@example.com"}});
    driver->invoke("update_user_display_name", {{"displayName", "Bench"}});
    driver->invoke("complete_onboarding");
    auto d = driver->invoke("create_desk", {{"name", "Large"}, {"category", "general"}});
    if (!d.contains("ok")) {
      error = "no desk: " + d.dump();
      return;
    }
    std::string desk = d["ok"]["id"];
    std::string deep_list, big;
    for (int i = 0; i < 300; ++i) deep_list += std::string(2 * i, ' ') + "- level " + std::to_string(i) + "\n";
    while (big.size() < 5'000'000) big += "A paragraph of a very long answer, with **bold** words and `code`.\n\n";
    if (!conversation(desk, "Small", {"A short answer with **one** list:\n\n- a\n- b"}) ||
        !conversation(desk, "Large",
                      {std::string(300'000, 'x'), deep_list, std::string(3000, '>') + " the bottom", big}) ||
        !conversation(desk, "Line", {line_answer()}) || !conversation(desk, "Big", {big_answer()}))
      return;
    // The user comes back to the page as it starts.
    driver->execute("location.reload(); return true;");
    auto open = [&](const std::string& css) {
      return eventually([&] {
        return driver->execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                               Json::array({css})) == true;
      });
    };
    if (!open("#tour-continue") || !open("#key-skip") || !open("button[title^='Large']") ||
        !eventually([&] { return driver->execute("return document.querySelectorAll('.conv-title').length === 4;") == true; }))
      error = "the desk did not open";
  }

  // The two large answers, made the same way here and in the page's floor.
  static std::string line_answer() { return std::string(300'000, 'x'); }
  static std::string big_answer() {
    std::string big;
    while (big.size() < 5'000'000) big += "A paragraph of a very long answer, with **bold** words and `code`.\n\n";
    return big;
  }
  static constexpr const char* kMakeText =
      "const make = (kind) => { if (kind === 'Line') return 'x'.repeat(300000); let s = '';"
      " const p = 'A paragraph of a very long answer, with **bold** words and `code`.\\n\\n';"
      " const n = Math.ceil(5000000 / p.length); return p.repeat(n); };";

  // Opens the conversation `title` (its one answer large) and measures, in milliseconds: the click
  // until the answer's first screenful is painted (its text fills the list's view, or all of it is
  // drawn), until the whole answer is drawn and painted, and the longest hold of
  // the page meanwhile. Negative when it did not come.
  struct Drawing {
    double first = -1, whole = -1, hold = -1;
    size_t chars = 0;
  };
  Drawing draw(const std::string& title, size_t length) {
    driver->execute(
        "const [title, length] = arguments;"
        "const m = window.__d = {t0: performance.now(), last: performance.now(), gap: 0, first: 0, whole: 0, chars: 0, live: true};"
        "const beat = () => { const t = performance.now(); m.gap = Math.max(m.gap, t - m.last); m.last = t;"
        " if (m.live) setTimeout(beat, 4); }; setTimeout(beat, 4);"
        "[...document.querySelectorAll('.conv-title')].find(b => b.textContent.includes(title)).click();"
        "const drawnText = () => { const b = document.querySelector('.msg-assistant .markdown, .msg-assistant .plain-text');"
        "  return b ? b.textContent.length : 0; };"
        "const check = () => {"
        "  const l = document.querySelector('.vlist'); const a = document.querySelector('.msg-assistant');"
        "  if (!m.first && l && a && a.textContent.length > 1000) {"
        "    const v = l.getBoundingClientRect(), r = a.getBoundingClientRect();"
        "    if ((r.top <= v.top + 1 && r.bottom >= v.bottom - 1) || drawnText() >= length) requestAnimationFrame(() => requestAnimationFrame(() =>"
        "      m.first = m.first || performance.now() - m.t0));"
        "  }"
        // Where the rest of an answer waits to be asked for, it is asked for at once.
        "  const more = document.querySelector('.show-more:not([disabled])'); if (more) more.click();"
        "  const busy = document.querySelector('[aria-busy=true], .loading');"
        "  if (a && !busy && drawnText() >= length) {"
        "    m.chars = drawnText();"
        "    return requestAnimationFrame(() => requestAnimationFrame(() => { m.whole = performance.now() - m.t0;"
        "      setTimeout(() => (m.live = false), 50); }));"
        "  }"
        "  setTimeout(check, 5);"
        "};"
        "setTimeout(check, 0);",
        Json::array({title, length}));
    Json r;
    if (!eventually([&] {
          r = driver->execute("const m = window.__d; return m.live ? null : [m.first, m.whole, m.gap, m.chars];");
          return r.is_array();
        }, std::chrono::seconds(180)))
      return {};
    return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<size_t>()};
  }
  // The floor: the same text set at once as one element's text, over the page, until painted.
  double plain(const std::string& kind) {
    driver->execute(std::string(kMakeText) +
                        "const f = window.__f = {ms: -1, done: false};"
                        "const list = document.querySelector('.vlist').getBoundingClientRect();"
                        "const box = document.createElement('div');"
                        "box.style.cssText = `position:fixed;left:${list.left}px;top:${list.top}px;width:${list.width}px;"
                        "height:${list.height}px;overflow:auto;background:#fff;z-index:1000;padding:8px 24px;"
                        "white-space:pre-wrap;overflow-wrap:break-word`;"
                        "const text = make(arguments[0]);"
                        "document.body.append(box); void box.offsetHeight;"
                        "const t0 = performance.now(); box.textContent = text; void box.scrollHeight;"
                        "requestAnimationFrame(() => requestAnimationFrame(() => { f.ms = performance.now() - t0; box.remove();"
                        " f.done = true; }));",
                    Json::array({kind}));
    Json r;
    if (!eventually([&] {
          r = driver->execute("return window.__f.done ? window.__f.ms : null;");
          return r.is_number();
        }, std::chrono::seconds(180)))
      return -1;
    return r.get<double>();
  }

  bool conversation(const std::string& desk, const std::string& title, const std::vector<std::string>& answers) {
    auto c = driver->invoke("create_conversation_for_desk", {{"deskId", desk}});
    if (!c.contains("ok")) return (error = "no conversation: " + c.dump()), false;
    int64_t id = c["ok"]["id"];
    driver->invoke("update_conversation_title", {{"id", id}, {"title", title}});
    int seq = 1;
    for (const auto& a : answers) {
      for (const char* kind : {"user", "assistant"}) {
        Json item = {{"item_id", title + std::to_string(seq)}, {"conversation_id", id}, {"item_type", kind},
                     {"sequence", seq}, {"created_at", "2025-06-01T12:00:00+00:00"},
                     {"content", std::string(kind) == "user" ? "Tell me" : a}};
        ++seq;
        auto saved = driver->invoke("save_chat_message_item", {{"item", item}});
        if (!saved.contains("ok")) return (error = "not stored: " + saved.dump().substr(0, 300)), false;
      }
    }
    return true;
  }

  // Opens the conversation titled `title`: the longest the page's thread was held at a time (the
  // longest gap between the turns of a heartbeat task) and the time until every answer on screen
  // is drawn, in milliseconds. The measuring script ends at once and is asked again and again: the
  // web view draws nothing while the driver waits on a script.
  std::pair<double, double> open(const std::string& title) {
    driver->execute(
        "const m = window.__m = {t0: performance.now(), last: performance.now(), gap: 0, end: 0, live: true};"
        "const beat = () => { const t = performance.now(); m.gap = Math.max(m.gap, t - m.last); m.last = t;"
        " if (m.live) setTimeout(beat, 4); }; setTimeout(beat, 4);"
        "[...document.querySelectorAll('.conv-title')].find(b => b.textContent.includes(arguments[0])).click();"
        "const check = () => {"
        "  if (!document.querySelector('.vrow') || document.querySelector('.loading, [aria-busy=true]')) return setTimeout(check, 5);"
        "  m.end = performance.now(); setTimeout(() => (m.live = false), 50);"
        "};"
        "setTimeout(check, 0);",
        Json::array({title}));
    Json r;
    bool done = eventually([&] {
      r = driver->execute("const m = window.__m; return m.live ? null : [m.gap, m.end - m.t0];");
      return r.is_array();
    }, std::chrono::seconds(120));
    if (!done) return {-1, -1};
    return {r[0].get<double>(), r[1].get<double>()};
  }
};

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void BM_LargeAnswersAgainstAShortOne(benchmark::State& state) {
  Session s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  constexpr int kRounds = 5;
  std::vector<double> small_gap, large_gap, ratio, large_ms;
  // Whatever a first opening costs is not counted.
  s.open("Small");
  s.open("Large");
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto [sg, sms] = s.open("Small");
      auto [lg, lms] = s.open("Large");
      if (sg < 0 || lg < 0) return state.SkipWithError("a conversation did not open");
      small_gap.push_back(sg);
      large_gap.push_back(lg);
      large_ms.push_back(lms);
      ratio.push_back(lg / std::max(sg, 1.0));
    }
    state.SetIterationTime(1);
  }
  auto r = stats(ratio), sg = stats(small_gap), lg = stats(large_gap), lt = stats(large_ms);
  std::cout << "longest hold of the page, large / short answers: min " << r.min << " median " << r.median << " max " << r.max
            << "\n  short answer (floor): " << sg.min << " / " << sg.median << " / " << sg.max << " ms"
            << "\n  large answers:        " << lg.min << " / " << lg.median << " / " << lg.max << " ms"
            << "\n  large answers drawn in " << lt.min << " / " << lt.median << " / " << lt.max << " ms" << std::endl;
  state.counters["hold_ratio_median"] = r.median;
  state.counters["floor_hold_ms_median"] = sg.median;
  state.counters["large_hold_ms_median"] = lg.median;
  state.counters["large_drawn_ms_median"] = lt.median;
}
BENCHMARK(BM_LargeAnswersAgainstAShortOne)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One large answer opened (0: the 300 KB line, 1: the 5 MB answer), in turn with the floor.
void BM_OneLargeAnswerBesideThePlainWay(benchmark::State& state) {
  const bool big = state.range(0) == 1;
  const std::string title = big ? "Big" : "Line";
  const size_t length = big ? Session::big_answer().size() : Session::line_answer().size();
  Session s(true);
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  constexpr int kRounds = 5;
  std::vector<double> first, whole, hold, floor;
  std::string load_before = quillora::bench::load_text();
  // Whatever a first opening costs is not counted.
  s.open("Small");
  s.draw(title, length);
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      s.open("Small");
      double f = s.plain(title);
      auto d = s.draw(title, length);
      if (f < 0 || d.whole < 0) return state.SkipWithError("the answer was not drawn");
      if (d.chars < length) return state.SkipWithError("the answer was not drawn whole");
      floor.push_back(f);
      first.push_back(d.first);
      whole.push_back(d.whole);
      hold.push_back(d.hold);
    }
    state.SetIterationTime(1);
  }
  auto p = [](const char* what, const std::vector<double>& v) {
    auto x = quillora::bench::spread(v);
    std::printf("  %-42s ms  min %7.0f median %7.0f max %7.0f\n", what, x.min, x.median, x.max);
  };
  std::printf("%s answer (%zu characters), load before %s after %s:\n", big ? "5 MB" : "300 KB line", length,
              load_before.c_str(), quillora::bench::load_text().c_str());
  p("click -> first screenful painted", first);
  p("click -> whole answer drawn and painted", whole);
  p("longest hold of the page meanwhile", hold);
  p("floor: the same text set at once, painted", floor);
  quillora::bench::report_ratio(state, big ? "whole_5MB_over_floor" : "whole_300KB_over_floor", whole, floor, "ms");
  state.counters["first_ms_median"] = quillora::bench::spread(first).median;
  state.counters["whole_ms_median"] = quillora::bench::spread(whole).median;
  state.counters["hold_ms_median"] = quillora::bench::spread(hold).median;
}
BENCHMARK(BM_OneLargeAnswerBesideThePlainWay)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
