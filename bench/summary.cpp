/*
 * Collects one wall time per benchmark name while the console report is printed, then compares
 * them in a closing table. ReportRuns fills the map in nanoseconds, with a median taking
 * precedence over single runs. Finalize looks up both names of each comparison and prints the
 * ratio, the goal and the verdict, so it has to come after the last report.
 */
#include "summary.h"

#include <cstdio>
#include <ostream>

namespace zuvbench {
namespace {

double NanosecondsPer(benchmark::TimeUnit unit)
{
    switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kNanosecond: break;
    }
    return 1;
}

std::string Duration(double ns)
{
    char text[32];
    if (ns >= 1e6) {
        std::snprintf(text, sizeof(text), "%.2f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        std::snprintf(text, sizeof(text), "%.2f us", ns / 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%.1f ns", ns);
    }
    return text;
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run> &reports)
{
    ConsoleReporter::ReportRuns(reports);
    for (const Run &run : reports) {
        // A failed or skipped run leaves no time, so its comparisons show as not run.
        if (run.error_occurred) continue;
        bool median = run.run_type == Run::RT_Aggregate;
        if (median && run.aggregate_name != "median") continue;
        Time &time = times_[run.run_name.str()];
        // A median, once there, stands for its repetitions.
        if (time.median && !median) continue;
        // The reported time is in the run's own unit: 2.5 in microseconds becomes 2500 ns.
        time = Time {run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit), median};
    }
}

void SummaryReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::ostream &out = GetOutputStream();
    bool anyMedian = false;
    for (const auto &entry : times_) anyMedian = anyMedian || entry.second.median;
    out << "\nSummary (wall time per call, " << (anyMedian ? "medians of the repetitions" : "single runs") << ")\n";
    char line[256];
    std::snprintf(line, sizeof(line), "%-52s %12s %12s %10s %10s  %s\n", "comparison", "subject", "reference", "ratio",
                  "goal", "verdict");
    out << line;
    for (const Comparison &c : comparisons_) {
        auto subject = times_.find(c.subject);
        auto reference = c.reference.empty() ? times_.end() : times_.find(c.reference);
        // Settled before any dereference, since an absolute goal has no reference and its iterator
        // is end().
        bool haveReference = c.goal == Goal::kAbsolute || reference != times_.end();
        if (subject == times_.end() || !haveReference) {
            std::snprintf(line, sizeof(line), "%-52s %12s\n", c.title.c_str(), "(not run)");
            out << line;
            continue;
        }
        double s = subject->second.ns;
        double r = c.goal == Goal::kAbsolute ? 0 : reference->second.ns;
        char ratio[32] = "-";
        char goal[32] = "-";
        const char *verdict = "";
        switch (c.goal) {
            case Goal::kOverhead:
                // A subject of 1100 ns on a reference of 1000 ns gives 1.100, which meets a limit
                // of 1.15. The verdict uses the unrounded ratio.
                std::snprintf(ratio, sizeof(ratio), "%.3f", s / r);
                std::snprintf(goal, sizeof(goal), "<= %.2f", c.limit);
                verdict = s / r <= c.limit ? "met" : "MISSED";
                break;
            case Goal::kSpeedup:
                // The ratio is turned round so that more is better: 50 ns against 1000 ns gives
                // 20.00x.
                std::snprintf(ratio, sizeof(ratio), "%.2fx", r / s);
                std::snprintf(goal, sizeof(goal), ">= %.1fx", c.limit);
                verdict = r / s >= c.limit ? "met" : "MISSED";
                break;
            case Goal::kAbsolute:
                std::snprintf(goal, sizeof(goal), "<= %.0f ns", c.limit);
                verdict = s <= c.limit ? "met" : "MISSED";
                break;
            case Goal::kInfo: std::snprintf(ratio, sizeof(ratio), "%.3f", s / r); break;
            case Goal::kScaling: std::snprintf(ratio, sizeof(ratio), "%.2fx", r / s); break;
        }
        // The strings Duration returns live until the end of this statement, so their pointers are
        // good for the whole call.
        std::snprintf(line, sizeof(line), "%-52s %12s %12s %10s %10s  %s\n", c.title.c_str(), Duration(s).c_str(),
                      c.goal == Goal::kAbsolute ? "-" : Duration(r).c_str(), ratio, goal, verdict);
        out << line;
    }
}

}  // namespace zuvbench
