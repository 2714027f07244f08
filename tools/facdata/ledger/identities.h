// The identity items of the catalogue: a value of one belongs to one device only. Every
// MAC tag (MACBT, MACWLAN, LANMAC, MACWLAN2, MACSLE, MACBT2, MACGT) draws on one space, the
// MAC addresses, whatever the interface; SN, BSN, UDID, CMEI, CTEI and DDC are a space
// each. The NAL number (a model's licence), VBOARDID (the board's kind), CAMERA_SPEC and
// the test verdicts are no identities: many devices hold the same.
#pragma once

#include <string>
#include <vector>

#include "facdata/ledger/database.h"

namespace facdata::ledger {

bool IsIdentityTag(const std::string &tag);
// "MAC" for a MAC tag; the tag itself for the other identity items.
std::string SpaceOf(const std::string &tag);
bool SameSpace(const std::string &a, const std::string &b);

// A value of a tag for a device.
struct Claim {
    std::string tag;
    std::string value;
};

// Why `device` may not be given `claims`, in the transaction of `sql`; empty when nothing
// refuses them. Only the identity items among them are looked at: refused are two of one
// space with one value; a value that lies in a pool of its space, unless that pool drew it
// for this device under this tag; a value whose signature the ledger shows on another
// device (verified, or pending or unknown: it may be there), or on this one under another
// MAC tag. Each refusal names the device that holds the value.
std::string GivenProblem(Sql &sql, const std::string &device, const std::vector<Claim> &claims);

// Why a pool may not hand `claim` to `device`: the ledger shows the value on another
// device or under another tag, so the pools' tables disagree with the chain.
std::string DrawnProblem(Sql &sql, const std::string &device, const Claim &claim);

}  // namespace facdata::ledger
