// cpp-httplib initialises function-local statics (the request line's method set, compiled patterns) on first
// use. In the uninstrumented library the sanitizer sees a later thread's read on the guard's inline fast path
// as a race with the first thread's initialisation. Fixtures that serve with it call this first: the statics
// are then built on this thread, before any worker thread of theirs exists.
#pragma once

namespace tw::test {

void InitHttplibStatics();

}  // namespace tw::test
