// Analytics events of any test go to a closed loopback port unless a test points them elsewhere, so
// no event sent late by a fire-and-forget task ever leaves the machine.
#include <cstdlib>

namespace {
const bool kOfflineAnalytics = [] {
  setenv("QUILLORA_ANALYTICS_URL", "http://127.0.0.1:9", /*overwrite=*/0);
  return true;
}();
}  // namespace
