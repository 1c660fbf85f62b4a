/*
 * Captures log lines while a sign-in test runs and fails the test if a named secret shows up in
 * them. A listener added to GoogleTest during static initialisation resets one shared Watch and
 * installs the log tap at test start. The test then adds its secrets through watch_secret, and at
 * test end the tap is removed and the lines are searched.
 */
#include "support/secret_watch.hpp"

#include "logging/log.hpp"

namespace quillora::testing {

namespace {

// The suites of the account, backend client and callback server tests.
const std::set<std::string, std::less<>> kSignInSuites = {
    "PasswordSignIn", "TokenSignIn",   "ExpiryCheck",   "SessionRestore",   "GlobalServers", "AccountUtilities",
    "GoogleSignIn",   "ExternalUrls",  "GraphQLClient", "GraphQLRecords",   "CallbackServer", "QueryString",
    "Pkce",           "Account",       "SessionBridge", "OverlappingSignIns", "SignInKills",  "HtmlEntities",
};

struct Watch {
  std::mutex m;
  bool active = false;
  std::set<std::string> secrets;
  std::vector<std::string> lines;

  static void tap(std::string_view line, void* user) {
    auto* self = static_cast<Watch*>(user);
    std::lock_guard l(self->m);
    self->lines.emplace_back(line);
  }
};

Watch& watch() {
  static Watch w;
  return w;
}

class SecretListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    if (!kSignInSuites.contains(std::string_view(info.test_suite_name()))) return;
    Watch& w = watch();
    {
      std::lock_guard l(w.m);
      w.active = true;
      w.secrets.clear();
      w.lines.clear();
    }
    // Set after the lock is released, because tap() takes the same non-recursive mutex for each
    // line.
    log::set_tap_for_tests(&Watch::tap, &w);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    Watch& w = watch();
    if (!w.active) return;
    log::set_tap_for_tests(nullptr, nullptr);
    std::lock_guard l(w.m);
    w.active = false;
    for (const auto& line : w.lines) {
      for (const auto& secret : w.secrets) {
        // With the default window of 12, a 20-byte secret is tried as nine overlapping runs, so a
        // line quoting just its first 12 bytes already fails the test.
        if (leaks(line, secret))
          ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " logged a secret (" << secret.size()
                        << " bytes, starting " << secret.substr(0, 4) << "...) in: " << line;
      }
    }
  }
};

// Installed once, before the first test starts.
const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SecretListener);
  return true;
}();

}  // namespace

void watch_secret(std::string_view secret) {
  Watch& w = watch();
  std::lock_guard l(w.m);
  // The set keeps its own copy, so the caller's buffer may go away, and naming a secret twice has
  // no further effect.
  if (w.active && secret.size() >= kShortestWatchedSecret) w.secrets.emplace(secret);
}

std::vector<std::string> captured_sign_in_lines() {
  Watch& w = watch();
  std::lock_guard l(w.m);
  return w.lines;
}

}  // namespace quillora::testing
