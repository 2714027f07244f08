// The console report followed by a table that sets each measured function beside what it
// stands on, with the ratio and the goal it is held to.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zuvbench {

enum class Goal {
    kOverhead,  // subject / reference at most `limit`
    kSpeedup,   // reference / subject at least `limit`
    kAbsolute,  // subject at most `limit` nanoseconds
    kInfo,      // subject / reference, for explanation only
    kScaling,   // reference / subject, for explanation only
};

struct Comparison {
    std::string title;
    std::string subject;    // benchmark names
    std::string reference;  // empty for kAbsolute
    Goal goal;
    double limit;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(std::vector<Comparison> comparisons) : comparisons_(std::move(comparisons)) {}

    void ReportRuns(const std::vector<Run> &reports) override;
    void Finalize() override;

private:
    struct Time {
        double ns = 0;
        bool median = false;
    };

    std::vector<Comparison> comparisons_;
    std::map<std::string, Time> times_;
};

}  // namespace zuvbench
