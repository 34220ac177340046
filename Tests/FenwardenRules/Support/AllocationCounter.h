#pragma once

// Counts the heap allocations made through operator new on the calling
// thread, so that a test can show a hot path allocates nothing. The rules
// test executable replaces the global operator new for this (one definition
// per executable: AllocationCounter.cpp). Sanitizer builds leave it and the
// tests that use it (files named *AllocationTests.cpp) out.

namespace testsupport {

long allocationsOnThisThread();

}  // namespace testsupport
