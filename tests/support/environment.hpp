// How the test helpers change this process's environment. Threads of an earlier test may still be
// at work then: an analytics event it sent can still be on its way. The process's first request
// loads the network library, and the start of that library and of those it brings (TLS, Kerberos,
// ...) reads the environment at length; a change made meanwhile can pull the environment from
// under it. So each change first has the library loaded, or waits for its load on another thread
// to end (the loader runs one load at a time).
#pragma once

#include <string>

namespace quillora::testing {

void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

}  // namespace quillora::testing
