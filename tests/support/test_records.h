// Stored signed records of factory items, made by the factory's producer with a test key
// and the test hun.
#pragma once

#include "test_keys.h"
#include "temp_device.h"
#include "factory/signed_records.h"

namespace zuvtest {

using zuvfactory::BuildRecord;
using zuvfactory::Layout;
using zuvfactory::Padding;
using zuvfactory::PrefixedField;
using zuvfactory::RecordSpec;
using zuvfactory::SignedRecord;
using zuvfactory::SignedString;
using zuvfactory::Span;

// The hun value a provisioned test device holds: A0, A1, ... BF.
Bytes TestHun();

// Gives the device the key's public half and `hun`, so that its records verify.
void ProvisionSecurity(const TempDevice &device, const TestKey &key, const Bytes &hun);

}  // namespace zuvtest
