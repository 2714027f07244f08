// The requests an agent serves, one function each: the request's fields in, the answer's
// fields out. Each reads its fields through `fields` and ends with fields.Done(); a
// refusal throws Failure (answered "refused"), a bad field wire::ProtocolError.
#pragma once

#include "facdata/agent/session.h"
#include "facdata/wire/frames.h"

namespace facdata::agent {

using Handler = wire::Json (*)(Session &session, wire::Fields &fields);

// Reads.
wire::Json Identify(Session &session, wire::Fields &fields);
wire::Json ReadItems(Session &session, wire::Fields &fields);
wire::Json StoredItems(Session &session, wire::Fields &fields);
wire::Json FieldGet(Session &session, wire::Fields &fields);
wire::Json TestResultGet(Session &session, wire::Fields &fields);
wire::Json Nal(Session &session, wire::Fields &fields);
wire::Json CommandCheck(Session &session, wire::Fields &fields);

// Writes: the key check, and batches through the platform services under the write lock.
wire::Json Challenge(Session &session, wire::Fields &fields);
wire::Json KeyCheck(Session &session, wire::Fields &fields);
wire::Json Write(Session &session, wire::Fields &fields);
wire::Json BatchOutcome(Session &session, wire::Fields &fields);
wire::Json FieldSet(Session &session, wire::Fields &fields);
wire::Json TestResultSet(Session &session, wire::Fields &fields);

}  // namespace facdata::agent
