// A station's queue line: "--device DIR" or "--connect 'CMD'", then TAG VALUE pairs, then
// optionally "--allocate TAG...", its words split as --connect's command is; read into a
// device's job, and written back from one so that it reads the same.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facdata/station/line_provision.h"

namespace facdata {

// Not blank and not a comment (a '#' first): a line that names a device.
bool IsDeviceLine(std::string_view line);

// The job of queue line `number`; UsageError for anything but the form above.
DeviceJob ParseDeviceLine(const std::string &line);

// `word` as one word of a line: as it is when it holds nothing the line's splitting reads,
// else in quotes.
std::string QuotedWord(std::string_view word);

// The line that ParseDeviceLine reads as `job`'s device, given items and pool tags.
std::string QueueLineOf(const DeviceJob &job);

// The device as the queue names it: "--device DIR" or "--connect 'CMD'".
std::string TargetWords(const DeviceTarget &target);

// What a result document says of the line it served: "target" ({"device": DIR} or
// {"connect": CMD}), "given" (each TAG VALUE pair as "tag" and "value"), "allocate"
// (the pools' tags) and "queueLine", the line as QueueLineOf writes it.
void NameLine(nlohmann::json &doc, const DeviceJob &job);

}  // namespace facdata
