#include "facdata/rules/factory_fields.h"

#include <algorithm>

#include "facdata/common/errors.h"
#include "facdata/rules/items_file.h"

namespace facdata {
namespace {

bool IsOeminfoResult(std::string_view tag)
{
    return std::find(kOeminfoResults.begin(), kOeminfoResults.end(), tag) != kOeminfoResults.end();
}

[[noreturn]] void NoTestResult(const std::string &tag)
{
    throw UsageError {"no test result has the tag " + Echoed(tag) +
                      "; they are TMMI, RUNTEST, MSPES, RUNBTEST and VBOARDID"};
}

}  // namespace

uint32_t FieldIndex(const std::string &name)
{
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (kFieldNames[i] == name) return static_cast<uint32_t>(i);
    }
    std::string known;
    for (auto field : kFieldNames) known += " " + std::string(field);
    throw UsageError {"unknown field " + Echoed(name) + "; the fields are" + known};
}

const NvResult *NvResultOf(std::string_view tag)
{
    for (const NvResult &result : kNvResults) {
        if (result.tag == tag) return &result;
    }
    return nullptr;
}

Bytes PaddedField(const Bytes &value)
{
    if (value.empty() || value.size() > kFieldLen) throw UsageError {"a field or flag is 1 to 8 bytes"};
    Bytes padded = value;
    padded.resize(kFieldLen, 0);
    return padded;
}

void CheckFieldName(const std::string &name)
{
    FieldIndex(name);
}

void CheckPreTestOffset(uint32_t offset)
{
    if (offset > kMaxPreTestOffset) throw UsageError {"a pre-test flag's offset is 0 to 56"};
}

void CheckTestResultTag(const std::string &tag)
{
    if (NvResultOf(tag) == nullptr && !IsOeminfoResult(tag)) NoTestResult(tag);
}

Bytes FieldValue(const std::optional<std::string> &name, std::optional<uint32_t> offset, const Bytes &value)
{
    if (name) FieldIndex(*name);
    if (offset) CheckPreTestOffset(*offset);
    return PaddedField(value);
}

void CheckTestResult(const std::string &tag, const Bytes &value)
{
    CheckTestResultTag(tag);
    if (!IsOeminfoResult(tag)) {
        if (value.size() != kNvResultLen)
            throw UsageError {tag + " is a 4-byte NV result, not " + std::to_string(value.size()) + " bytes"};
    } else if (value.empty()) {
        throw UsageError {"a test result is at least 1 byte"};
    }
}

}  // namespace facdata
