// Faults that the tests ask a run for through its environment. Only the test build of the
// tool (facdata_testhooks) reads the variables; the installed facdata is built without
// them, so that no environment can end or break a production run.
#pragma once

#include <string>

namespace facdata::testhooks {

// FACDATA_TEST_CRASH_AFTER=N: the run ends at once after its N-th replacement of an item
// (0: after the journal and the new files, before any replacement), as a crash would;
// -1 when not asked.
long CrashAfter();
// FACDATA_TEST_FAIL_REPLACEMENT=N: the N-th replacement of a batch fails as a full or
// failing disk would; -1 when not asked.
long FailingReplacement();

// FACDATA_TEST_HOLD=POINT:COUNT:FILE: the first time the run comes to POINT (interrupts.h
// names them) it makes FILE and stays there until it has taken COUNT interrupts, 30 s at
// most: a device held in flight at a known point for a test's signals. A second
// interrupt ends the run, so a COUNT of 2 holds it until then. An empty point when not
// asked.
struct Hold {
    std::string point;
    int count = 0;
    std::string file;
};
const Hold &HoldAt();

}  // namespace facdata::testhooks
