/*
 * Turns a queue line into a DeviceJob and a job back into a line. ParseDeviceLine splits the line
 * into words and takes the target, the pairs and the pool tags in that order; QueueLineOf writes
 * the same order with each word passed through QuotedWord. NameLine stores the parts and the
 * rebuilt line in a result document. A change to the form has to be made in both directions.
 */
#include "facdata/station/queue_line.h"

#include "facdata/common/errors.h"
#include "facdata/station/agent_link.h"

namespace facdata {

bool IsDeviceLine(std::string_view line)
{
    // With \r among the blanks, an empty line of a CRLF file is still blank. A '#' counts only as
    // the first non-blank character.
    size_t first = line.find_first_not_of(" \t\r");
    return first != std::string_view::npos && line[first] != '#';
}

DeviceJob ParseDeviceLine(const std::string &line)
{
    std::vector<std::string> words = SplitCommand(line);
    DeviceJob job;
    if (words.size() < 2 || (words[0] != "--device" && words[0] != "--connect")) {
        throw UsageError {"a device line starts with --device DIR or --connect 'CMD'"};
    }
    (words[0] == "--device" ? job.target.dir : job.target.connect) = words[1];
    size_t at = 2;
    const std::string origin = "item ";  // the station names the line itself
    // Steps by pairs, so --allocate is recognised only where a tag would stand. The words at 2 and
    // 3 are item 1, those at 4 and 5 item 2, which is at / 2.
    for (; at < words.size() && words[at] != "--allocate"; at += 2) {
        if (words[at].rfind("--", 0) == 0) throw UsageError {"a device line takes no option " + words[at]};
        if (at + 1 >= words.size()) throw UsageError {"items are TAG VALUE pairs; " + words[at] + " has no value"};
        job.items.push_back({words[at], words[at + 1], origin + std::to_string(at / 2), false, false, ""});
    }
    if (at < words.size()) {
        if (++at == words.size()) throw UsageError {"--allocate needs at least one TAG"};
        for (; at < words.size(); ++at) {
            if (words[at].rfind("--", 0) == 0) throw UsageError {"a device line takes no option " + words[at]};
            job.allocate.push_back(words[at]);
        }
    }
    if (job.items.empty() && job.allocate.empty()) throw UsageError {"nothing to provision on this line"};
    return job;
}

std::string QuotedWord(std::string_view word)
{
    // An empty word is not plain: unquoted it would vanish from the line and shift the pairs after
    // it.
    bool plain = !word.empty();
    for (char c : word) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_./:=,+@%^").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain) return std::string(word);
    // Inside single quotes every character is as it is but the quote; inside double quotes
    // every one but the double quote and the backslash. No backslash is written: a line
    // shown on the terminal keeps its quotes readable.
    if (word.find('\'') == std::string_view::npos) return "'" + std::string(word) + "'";
    if (word.find_first_of("\"\\") == std::string_view::npos) return '"' + std::string(word) + '"';
    std::string quoted = "'";
    // Reached when the word has a single quote and also a double quote or backslash. Each single
    // quote closes the quoting, stands in double quotes and opens it again: a'b" becomes
    // 'a'"'"'b"'.
    for (char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return quoted + "'";
}

std::string TargetWords(const DeviceTarget &target)
{
    return target.connect.empty() ? "--device " + QuotedWord(target.dir) : "--connect " + QuotedWord(target.connect);
}

std::string QueueLineOf(const DeviceJob &job)
{
    std::string line = TargetWords(job.target);
    for (const GivenItem &item : job.items) line += " " + QuotedWord(item.tag) + " " + QuotedWord(item.value);
    // Left out when there are no tags, because ParseDeviceLine refuses --allocate with nothing
    // after it.
    if (!job.allocate.empty()) line += " --allocate";
    for (const std::string &tag : job.allocate) line += " " + QuotedWord(tag);
    return line;
}

void NameLine(nlohmann::json &doc, const DeviceJob &job)
{
    doc["target"] = job.target.connect.empty() ? nlohmann::json {{"device", job.target.dir}}
                                               : nlohmann::json {{"connect", job.target.connect}};
    nlohmann::json given = nlohmann::json::array();
    for (const GivenItem &item : job.items) given.push_back({{"tag", item.tag}, {"value", item.value}});
    doc["given"] = std::move(given);
    doc["allocate"] = job.allocate;
    doc["queueLine"] = QueueLineOf(job);
}

}  // namespace facdata
