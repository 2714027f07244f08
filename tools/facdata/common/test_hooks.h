// Faults that the tests ask a run for through its environment. Only the test build of the
// tool (facdata_testhooks) reads the variables; the installed facdata is built without
// them, so that no environment can end or break a production run.
#pragma once

namespace facdata::testhooks {

// FACDATA_TEST_CRASH_AFTER=N: the run ends at once after its N-th replacement of an item
// (0: after the journal and the new files, before any replacement), as a crash would;
// -1 when not asked.
long CrashAfter();
// FACDATA_TEST_FAIL_REPLACEMENT=N: the N-th replacement of a batch fails as a full or
// failing disk would; -1 when not asked.
long FailingReplacement();

}  // namespace facdata::testhooks
