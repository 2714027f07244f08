// Plausible values for every catalogue item; CTEI shares CMEI's item and is left out.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zuvtest {

inline const std::vector<std::pair<std::string, std::string>> kItems = {
    {"MACBT", "0123456789AB"},
    {"MACWLAN", "0123456789AC"},
    {"SN", "SN00000000000001"},
    {"UDID", std::string(64, 'U')},
    {"TMMI", "PASS"},
    {"RUNTEST", "PASS"},
    {"MSPES", "mspes-result"},
    {"BSN", "BSN0000000000001"},
    {"CAMERA_SPEC", "cam-spec-v2"},
    {"RUNBTEST", "PASS"},
    {"LANMAC", "0123456789AD"},
    {"NAL", "NAL-12,AB"},
    {"VBOARDID", "VB001"},
    {"CMEI", "abcXYZ012345678"},
    {"DDC", "0123456789012345"},
    {"MACWLAN2", "0123456789AE"},
    {"MACSLE", "0123456789AF"},
    {"MACBT2", "0123456789B0"},
    {"MACGT", "0123456789B1"},
};

}  // namespace zuvtest
