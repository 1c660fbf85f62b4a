// Tests change this process's environment, and threads of an earlier test may still be at work
// then: an analytics event it sent can still be on its way. The process's first request loads the
// network library, and the start of that library and of those it brings (TLS, Kerberos, ...) reads
// the environment at length; a change made meanwhile can pull the environment from under it. Each
// helper that changes the environment calls this first: the library is then loaded, or its load on
// another thread is waited for (the loader runs one load at a time), before anything changes.
#pragma once

namespace quillora::testing {

void load_network_library_first();

}  // namespace quillora::testing
