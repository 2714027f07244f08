// SIGINT and SIGTERM in a run that provisions devices (station, provision): the first stops
// the run between devices, never inside a write; a second ends it at once. The signal
// handler only counts, and makes a descriptor readable; the run looks between devices and
// before each write, and a wait for an agent polls the descriptor beside the agent's pipe.
#pragma once

#include <string>
#include <string_view>

#include "facdata/common/errors.h"

namespace facdata::interrupts {

// SIGINT and SIGTERM caught while this lives. After the first the run takes no other
// device; the device in flight is stopped before its write, or finishes once its write is
// under way. A second ends the process at once, 128 + its number, saying on standard
// error what is left pending (Pending). A signal ignored when this began stays ignored;
// the dispositions are put back when it goes.
class Catch {
public:
    Catch();
    ~Catch();
    Catch(const Catch &) = delete;
    Catch &operator=(const Catch &) = delete;
};

// The first interrupt's signal; 0 while none came.
int Signal();
// "SIGINT" or "SIGTERM".
std::string Name(int signal);
// 128 + the first interrupt's signal: the exit status of an interrupted run.
int ExitStatus();
// A descriptor readable from the first interrupt on, for a wait to poll beside what it
// waits for; -1 when no wait may be cut short now: no Catch, or a write under way.
int Wake();

// A device in flight on this thread, named for messages ("line 3"): until its write is
// under way an interrupt stops it. A second signal meanwhile says nothing of it is signed
// or written. Several may be in flight, one a thread: a second signal says what is left of
// each, in the order they began; a wait is cut short only on a thread whose device is
// not writing.
class InFlight {
public:
    explicit InFlight(std::string name);
    ~InFlight();
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// A device stopped for an interrupt before its write: nothing was written.
struct Stopped : Failure {};

// Stopped, saying the interrupt stopped the device `when` ("before its write").
Stopped StoppedBy(int signal, const std::string &when);
// Throws Stopped when an interrupt came: the last look before a device's write.
void StopBeforeWrite();
// The device's write is under way: from here it finishes whatever comes, and a second
// signal says `pending` is left of it.
void Writing(std::string_view pending);
// What a second signal says is left of the device in flight from now on.
void Pending(std::string_view text);

// Where a test may hold the run (FACDATA_TEST_HOLD, test builds only): "signed", a
// device's records signed and not yet entered; "write", its signatures entered and its
// write about to be sent.
void HoldForTest(std::string_view point);

}  // namespace facdata::interrupts
