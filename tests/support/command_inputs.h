// Signed factory commands, made by the factory's producer: command containers, their hex
// text, RSA blocks and the expected value they prove.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_keys.h"
#include "temp_device.h"
#include "factory/command_proofs.h"

namespace zuvtest {

using zuvfactory::ExpectedValue;
using zuvfactory::SignedContainer;
using zuvfactory::TlvElement;

// Head 0xFD, the body length the elements fill (or `bodyLen` when not negative), the elements.
inline Bytes TlvContainer(const std::vector<TlvElement> &elements, int32_t bodyLen = -1)
{
    return zuvfactory::Container(elements, bodyLen < 0 ? std::nullopt : std::optional<size_t>(bodyLen));
}

// Hex text, as the command carries it.
inline std::string HexText(const Bytes &bytes, bool upper = false)
{
    return zuvfactory::HexOf(bytes, upper);
}

}  // namespace zuvtest
