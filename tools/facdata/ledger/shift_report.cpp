/*
 * Counts what a line's stations did in one window of the ledger and renders the counts as JSON or
 * as an HTML page. FiguresOf does the counting: it groups the window's signatures into batches,
 * then derives the yield, requeue list, hourly columns and failure causes from them; pool rates
 * come from the signatures themselves. JsonOf and HtmlOf read the finished ShiftFigures, so both
 * outputs rest on the same counts. Charts and tables match perHour to hourStarts by position, so
 * the two must keep equal length.
 */
#include "facdata/ledger/shift_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace facdata::ledger {
namespace {

constexpr int64_t kHour = 3600;

// Covers element text and quoted attributes alike, so the result fits both. Apply it once: a
// second pass would escape the ampersands that the first one wrote.
std::string Html(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string Fixed(double number, int decimals)
{
    std::array<char, 64> text {};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, number);
    return text.data();
}

std::string Num(uint64_t number)
{
    return std::to_string(number);
}

// The first-pass yield as a percentage with one decimal; "-" when no device ran.
std::string Yield(const ShiftFigures &f)
{
    // The factor 100.0 keeps the division in floating point: 2 of 3 gives 66.7%.
    return f.firstRuns == 0 ? "-" : Fixed(100.0 * static_cast<double>(f.firstPassed) / f.firstRuns, 1) + "%";
}

std::string HoursLeft(const PoolLevel &pool)
{
    return pool.hoursLeft ? Fixed(*pool.hoursLeft, 1) + " h" : "not drawn in this window";
}

constexpr std::array<std::string_view, 8> kColours = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                                      "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// The index is a station's place in ShiftFigures::stations, so its bars and its legend entry
// match. Colours repeat after eight: station 8 is drawn like station 0.
std::string Colour(size_t i)
{
    return std::string(kColours[i % kColours.size()]);
}

// Devices per hour, a group of bars an hour, one bar a station.
std::string HourChart(const ShiftFigures &f)
{
    if (f.hourStarts.empty() || f.stations.empty()) return "<p>No batch in this window.</p>";
    // Starts at 1 so that the scaling below cannot divide by zero when the counts are all 0.
    uint64_t most = 1;
    for (const StationFigures &s : f.stations) {
        for (uint64_t n : s.perHour) most = std::max(most, n);
    }
    const double left = 40, top = 10, height = 200;
    // Hours share 720 pixels, but a group takes at most 24 per station plus 16, and at least 40.
    // Two stations over 8 hours: min(90, 64) gives 64, and a chart 40 + 8 * 64 + 10 = 562 wide.
    // Over 24 hours the share of 30 is raised to 40, so the chart widens to 1010.
    const double groupWidth = std::max(40.0, std::min(720.0 / f.hourStarts.size(), 24.0 * f.stations.size() + 16));
    const double width = left + groupWidth * f.hourStarts.size() + 10;
    const double bar = (groupWidth - 8) / f.stations.size();
    std::string svg = "<svg id=\"hour-chart\" role=\"img\" aria-label=\"devices per hour per station\" width=\"" +
                      Fixed(width, 0) + "\" height=\"" + Fixed(top + height + 40, 0) + "\" viewBox=\"0 0 " +
                      Fixed(width, 0) + " " + Fixed(top + height + 40, 0) + "\">";
    svg += "<line x1=\"" + Fixed(left, 0) + "\" y1=\"" + Fixed(top + height, 0) + "\" x2=\"" + Fixed(width, 0) +
           "\" y2=\"" + Fixed(top + height, 0) + "\" stroke=\"#333\"/>";
    svg += "<text x=\"" + Fixed(left - 6, 0) + "\" y=\"" + Fixed(top + 10, 0) + "\" text-anchor=\"end\">" + Num(most) +
           "</text><text x=\"" + Fixed(left - 6, 0) + "\" y=\"" + Fixed(top + height, 0) +
           "\" text-anchor=\"end\">0</text>";
    for (size_t h = 0; h < f.hourStarts.size(); ++h) {
        double x = left + groupWidth * h + 4;
        for (size_t s = 0; s < f.stations.size(); ++s) {
            uint64_t n = f.stations[s].perHour[h];
            // With most at 12, a count of 3 is 50 of the 200 pixels tall. SVG's y axis points
            // down, so the bar starts at top + height - tall = 160 and ends on the base line at
            // 210.
            double tall = height * static_cast<double>(n) / most;
            // substr(11, 5) gives HH:MM when the text opens with an ISO date and one separator; it
            // would throw on text shorter than 11 characters.
            svg += "<rect class=\"bar\" data-station=\"" + Html(f.stations[s].station) + "\" data-hour=\"" +
                   f.hourStarts[h] + "\" data-devices=\"" + Num(n) + "\" x=\"" + Fixed(x + bar * s, 1) + "\" y=\"" +
                   Fixed(top + height - tall, 1) + "\" width=\"" + Fixed(std::max(bar - 1, 1.0), 1) + "\" height=\"" +
                   Fixed(tall, 1) + "\" fill=\"" + Colour(s) + "\"><title>" + Html(f.stations[s].station) + ", " +
                   f.hourStarts[h].substr(11, 5) + " UTC: " + Num(n) + " device(s)</title></rect>";
        }
        svg += "<text x=\"" + Fixed(x + (groupWidth - 8) / 2, 1) + "\" y=\"" + Fixed(top + height + 16, 0) +
               "\" text-anchor=\"middle\">" + f.hourStarts[h].substr(11, 5) + "</text>";
    }
    svg += "</svg>";
    std::string legend = "<p class=\"legend\">";
    for (size_t s = 0; s < f.stations.size(); ++s) {
        legend += "<span><i style=\"background:" + Colour(s) + "\"></i>" + Html(f.stations[s].station) + "</span>";
    }
    return svg + legend + "</p>";
}

// Horizontal bars, one a row, `values` against the largest.
std::string BarRows(const std::string &id, const std::vector<std::pair<std::string, uint64_t>> &rows,
                    const std::string &colour)
{
    uint64_t most = 1;
    for (const auto &row : rows) most = std::max(most, row.second);
    const double labelWidth = 300, barWidth = 400, rowHeight = 24;
    // The id and colour go in unescaped, so callers must pass constants for them, not ledger text.
    std::string svg = "<svg id=\"" + id + "\" role=\"img\" width=\"" + Fixed(labelWidth + barWidth + 60, 0) +
                      "\" height=\"" + Fixed(rowHeight * rows.size() + 4, 0) + "\">";
    for (size_t i = 0; i < rows.size(); ++i) {
        double y = rowHeight * i + 2;
        double wide = barWidth * static_cast<double>(rows[i].second) / most;
        // A label over 48 bytes keeps its first 45 plus three dots; the full text stays in the
        // tooltip. The cut comes before Html, since cutting escaped text could split an entity.
        std::string label = rows[i].first.size() > 48 ? rows[i].first.substr(0, 45) + "..." : rows[i].first;
        // The bar is at least 1 pixel wide so that a small count still shows. With a largest count
        // of 8, a row of 2 is 100 wide and its number starts at 300 + 100 + 6 = 406.
        svg += "<text x=\"" + Fixed(labelWidth - 6, 0) + "\" y=\"" + Fixed(y + 16, 0) + "\" text-anchor=\"end\">" +
               Html(label) + "</text><rect class=\"bar\" x=\"" + Fixed(labelWidth, 0) + "\" y=\"" + Fixed(y, 0) +
               "\" width=\"" + Fixed(std::max(wide, 1.0), 1) + "\" height=\"" + Fixed(rowHeight - 6, 0) + "\" fill=\"" +
               colour + "\"><title>" + Html(rows[i].first) + ": " + Num(rows[i].second) + "</title></rect><text x=\"" +
               Fixed(labelWidth + wide + 6, 1) + "\" y=\"" + Fixed(y + 16, 0) + "\">" + Num(rows[i].second) + "</text>";
    }
    return svg + "</svg>";
}

// Each pool as one bar of its total: used, bound but unverified, free.
std::string PoolChart(const std::vector<PoolLevel> &pools)
{
    const double labelWidth = 100, barWidth = 560, rowHeight = 26;
    std::string svg = "<svg id=\"pool-chart\" role=\"img\" width=\"" + Fixed(labelWidth + barWidth + 10, 0) +
                      "\" height=\"" + Fixed(rowHeight * pools.size() + 4, 0) + "\">";
    for (size_t i = 0; i < pools.size(); ++i) {
        const PoolStatus &p = pools[i].status;
        double y = rowHeight * i + 2, x = labelWidth;
        svg += "<text x=\"" + Fixed(labelWidth - 6, 0) + "\" y=\"" + Fixed(y + 16, 0) + "\" text-anchor=\"end\">" +
               Html(p.tag) + "</text>";
        // These parts, the colours below and the legend at the end share one order and must change
        // together.
        std::array<std::pair<const char *, uint64_t>, 3> parts = {
            {{"used", p.used}, {"bound but unverified", p.bound}, {"free", p.free}}};
        std::array<const char *, 3> colours = {"#d62728", "#ff7f0e", "#2ca02c"};
        for (size_t k = 0; k < parts.size(); ++k) {
            // A pool with a total of 0 gets bars of no width instead of a division by zero.
            // Otherwise 250 of 1000 values take 140 of the 560 pixels.
            double wide = p.total == 0 ? 0 : barWidth * static_cast<double>(parts[k].second) / p.total;
            svg += "<rect x=\"" + Fixed(x, 1) + "\" y=\"" + Fixed(y, 0) + "\" width=\"" + Fixed(wide, 1) +
                   "\" height=\"" + Fixed(rowHeight - 6, 0) + "\" fill=\"" + colours[k] + "\"><title>" + Html(p.tag) +
                   " " + parts[k].first + ": " + Num(parts[k].second) + "</title></rect>";
            x += wide;
        }
    }
    return svg +
           "</svg><p class=\"legend\"><span><i style=\"background:#d62728\"></i>used</span><span><i "
           "style=\"background:#ff7f0e\"></i>bound but unverified</span><span><i "
           "style=\"background:#2ca02c\"></i>free</span></p>";
}

// Escapes the label and value but not `figure`, which must therefore be a constant that fits an
// attribute.
std::string Tile(const std::string &figure, const std::string &label, const std::string &value)
{
    return "<div class=\"tile\"><span class=\"value\" data-figure=\"" + figure + "\">" + Html(value) +
           "</span><span class=\"label\">" + Html(label) + "</span></div>";
}

constexpr std::string_view kStyle = R"(
body{font:14px/1.4 sans-serif;margin:24px;color:#222;max-width:1100px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ccc}
.tiles{display:flex;gap:12px;flex-wrap:wrap}.tile{border:1px solid #ccc;border-radius:6px;padding:10px 16px;min-width:120px}
.tile .value{display:block;font-size:26px;font-weight:bold}.tile .label{color:#555}
table{border-collapse:collapse;margin-top:8px}th,td{border:1px solid #ccc;padding:3px 8px;text-align:left}
td.n{text-align:right}.legend span{margin-right:16px}.legend i{display:inline-block;width:12px;height:12px;margin-right:4px}
svg text{font:12px sans-serif}code{font-size:12px}
)";

}  // namespace

// Takes the pools by value because each status is moved into its PoolLevel. Which batch of a
// device counts as first or latest follows the order BatchesOf returns, while the hour range is
// found from the times themselves.
ShiftFigures FiguresOf(const std::vector<Signed> &window, std::vector<PoolStatus> pools, const std::string &line,
                       const std::string &since, const std::string &until, int64_t now)
{
    ShiftFigures f;
    f.line = line;
    f.since = since;
    // An open or future end is cut to `now`, so rates are taken over time that has passed and not
    // over the rest of the shift.
    int64_t end = until.empty() ? now : std::min(SecondsOf(until), now);
    f.until = UtcText(end);
    // A `since` later than the end would give a negative span; it is held at 0, which also turns
    // off the pool rates below. 5400 seconds give 1.5 hours.
    f.hours = std::max<double>(0, static_cast<double>(end - SecondsOf(since)) / kHour);
    f.counts = CountOf(window);

    std::vector<Batch> batches = BatchesOf(window);
    std::set<std::string> seen;
    std::map<std::string, const Batch *> latest;
    for (const Batch &b : batches) {
        // insert reports true just for a device not met before, so retries leave the first-pass
        // figures alone: a device that fails and then passes adds one to firstRuns and none to
        // firstPassed.
        if (seen.insert(b.device).second) {
            ++f.firstRuns;
            if (b.passedAtItsRun) ++f.firstPassed;
        }
        // Overwritten on each batch, so the last one met remains. The pointers lead into
        // `batches`, which must not grow or be reordered while they are in use.
        latest[b.device] = &b;
    }
    for (const Batch &b : batches) {
        // Comparing addresses picks the one latest batch of a device, so a device is listed at
        // most once, and a failure followed by a pass is not listed.
        if (latest[b.device] == &b && !b.Passed()) f.requeue.push_back(b);
    }

    if (!batches.empty()) {
        int64_t first = SecondsOf(batches.front().time), last = first;
        for (const Batch &b : batches) {
            first = std::min(first, SecondsOf(b.time));
            last = std::max(last, SecondsOf(b.time));
        }
        // Rounds down to the full hour and includes hours without a batch, so the axis has no
        // gaps. With first 7500 and last 14500 the starts are 7200, 10800 and 14400.
        for (int64_t hour = first - first % kHour; hour <= last; hour += kHour) f.hourStarts.push_back(UtcText(hour));
        int64_t base = first - first % kHour;
        std::map<std::string, std::set<std::string>> devices;
        std::map<std::string, std::vector<std::set<std::string>>> perHour;
        std::map<std::string, StationFigures> stations;
        for (const Batch &b : batches) {
            StationFigures &s = stations[b.station];
            s.station = b.station;
            ++s.batches;
            if (b.Passed()) ++s.passed;
            devices[b.station].insert(b.device);
            auto &hours = perHour[b.station];
            hours.resize(f.hourStarts.size());
            // With base 7200, a batch at 11000 goes to (11000 - 7200) / 3600 = 1. The sets count a
            // device once per hour however many batches it had, but a device seen in two hours
            // counts in both, so perHour can add up to more than devices.
            hours[static_cast<size_t>((SecondsOf(b.time) - base) / kHour)].insert(b.device);
        }
        // The map yields the stations sorted by name, which fixes their colours and table order.
        // `name` is the map's key, so it stays valid when s is moved away.
        for (auto &[name, s] : stations) {
            s.devices = devices[name].size();
            for (const auto &hour : perHour[name]) s.perHour.push_back(hour.size());
            f.stations.push_back(std::move(s));
        }
    }

    // Counts batches, not devices: a board that fails three times for one cause adds 3, even if it
    // passes later.
    std::map<std::pair<std::string, std::string>, uint64_t> causes;
    for (const Batch &b : batches) {
        if (!b.Passed()) ++causes[{b.state, b.note}];
    }
    for (const auto &[cause, n] : causes) f.failures.push_back({cause.first, cause.second, n});
    // The stable sort keeps equal counts in the map's order, by state and then note, so the same
    // window gives the same list.
    std::stable_sort(f.failures.begin(), f.failures.end(),
                     [](const FailureCause &a, const FailureCause &b) { return a.batches > b.batches; });

    for (PoolStatus &status : pools) {
        PoolLevel level;
        // A value written again (a board queued again with --replace) is used once.
        std::set<std::string> used;
        for (const Signed &s : window) {
            // A signature counts for a pool when the tag matches, Holds accepts its state and one
            // of the pool's ranges contains the value.
            if (s.entry.tag != status.tag || !Holds(s.State())) continue;
            bool ofPool = std::any_of(status.ranges.begin(), status.ranges.end(),
                                      [&](const Range &r) { return r.IndexOf(s.entry.value).has_value(); });
            if (ofPool) used.insert(s.entry.value);
        }
        level.usedInWindow = used.size();
        if (f.hours > 0) level.perHour = static_cast<double>(level.usedInWindow) / f.hours;
        // 30 values in 7.5 hours are 4 an hour, so 100 free ones last 25 hours. With no hours or
        // no use the rate stays 0 and hoursLeft empty. This must come before the move below, which
        // hands status over to level.
        if (level.perHour > 0) level.hoursLeft = static_cast<double>(status.free) / level.perHour;
        level.status = std::move(status);
        f.pools.push_back(std::move(level));
    }
    return f;
}

// Gives raw numbers where the page gives rounded text: the yield is a fraction, 0.94 for the
// page's 94.0%. A yield without devices and an hoursLeft without a rate become null, so a reader
// must expect both.
nlohmann::json JsonOf(const ShiftFigures &f)
{
    nlohmann::json json = {{"line", f.line},
                           {"since", f.since},
                           {"until", f.until},
                           {"hours", f.hours},
                           {"signatures", f.counts.signatures},
                           {"batches", f.counts.batches},
                           {"devices", f.counts.devices}};
    json["firstPass"] = {{"devices", f.firstRuns},
                         {"passed", f.firstPassed},
                         {"yield", f.firstRuns == 0
                                       ? nlohmann::json()
                                       : nlohmann::json(static_cast<double>(f.firstPassed) / f.firstRuns)}};
    json["hourStarts"] = f.hourStarts;
    // Assigning array() first makes an empty list come out as [] and not null. The references
    // point into `json`, and each is filled before the next key is added.
    nlohmann::json &stations = json["stations"] = nlohmann::json::array();
    for (const StationFigures &s : f.stations) {
        stations.push_back({{"station", s.station},
                            {"devices", s.devices},
                            {"batches", s.batches},
                            {"passed", s.passed},
                            {"perHour", s.perHour}});
    }
    nlohmann::json &failures = json["failures"] = nlohmann::json::array();
    for (const FailureCause &c : f.failures) {
        failures.push_back({{"state", c.state}, {"note", c.note}, {"batches", c.batches}});
    }
    nlohmann::json &pools = json["pools"] = nlohmann::json::array();
    for (const PoolLevel &p : f.pools) {
        pools.push_back({{"tag", p.status.tag},
                         {"total", p.status.total},
                         {"used", p.status.used},
                         {"boundUnverified", p.status.bound},
                         {"free", p.status.free},
                         {"usedInWindow", p.usedInWindow},
                         {"perHour", p.perHour},
                         {"hoursLeft", p.hoursLeft ? nlohmann::json(*p.hoursLeft) : nlohmann::json()}});
    }
    nlohmann::json &requeue = json["requeue"] = nlohmann::json::array();
    for (const Batch &b : f.requeue) {
        requeue.push_back({{"device", b.device},
                           {"station", b.station},
                           {"batch", b.batch},
                           {"time", b.time},
                           {"state", b.state},
                           {"note", b.note}});
    }
    return json;
}

std::string HtmlOf(const ShiftFigures &f)
{
    std::string title = "Shift report of line " + f.line + ", " + f.since + " to " + f.until;
    // The policy admits inline styles because the style block and the legends' style attributes
    // need them; a script or linked image added to the page would be blocked.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\"><title>" +
        Html(title) + "</title><style>" + std::string(kStyle) + "</style></head><body>\n";
    page += "<h1>Shift report of line <span data-figure=\"line\">" + Html(f.line) + "</span></h1>";
    page += "<p>From <time data-figure=\"since\">" + f.since + "</time> to <time data-figure=\"until\">" + f.until +
            "</time> (UTC), " + (f.hours < 1 ? Fixed(f.hours * 60, 0) + " min" : Fixed(f.hours, 1) + " h") + ".</p>\n";

    page += "<section id=\"summary\"><div class=\"tiles\">" + Tile("first-pass-yield", "first-pass yield", Yield(f)) +
            Tile("first-passed", "passed at their first run", Num(f.firstPassed)) +
            Tile("devices", "devices", Num(f.counts.devices)) + Tile("batches", "batches", Num(f.counts.batches)) +
            Tile("signatures", "signatures", Num(f.counts.signatures)) +
            Tile("requeue-count", "boards to queue again", Num(f.requeue.size())) + "</div>";
    page +=
        "<p>First-pass yield: of the devices with a batch in this window, those whose first batch here "
        "passed the gate at its run (every signature verified; one unknown at its run and settled verified "
        "later is on the device, but its run did not pass).</p></section>\n";

    page += "<section id=\"per-hour\"><h2>Devices per hour per station</h2>" + HourChart(f);
    page += "<table id=\"stations\"><tr><th>station</th><th>devices</th><th>batches</th><th>passed</th>";
    // Header cells come from hourStarts and row cells from perHour; they line up because FiguresOf
    // gives both the same length.
    for (const std::string &hour : f.hourStarts) page += "<th>" + hour.substr(11, 5) + "</th>";
    page += "</tr>";
    for (const StationFigures &s : f.stations) {
        page += "<tr data-station=\"" + Html(s.station) + "\"><td>" + Html(s.station) +
                "</td><td class=\"n\" data-figure=\"devices\">" + Num(s.devices) +
                "</td><td class=\"n\" data-figure=\"batches\">" + Num(s.batches) +
                "</td><td class=\"n\" data-figure=\"passed\">" + Num(s.passed) + "</td>";
        for (uint64_t n : s.perHour) page += "<td class=\"n\">" + Num(n) + "</td>";
        page += "</tr>";
    }
    page += "</table></section>\n";

    page += "<section id=\"failures\"><h2>Failures by cause</h2>";
    if (f.failures.empty()) {
        page += "<p>No batch failed.</p>";
    } else {
        std::vector<std::pair<std::string, uint64_t>> rows;
        // Rows carry unescaped text, since BarRows escapes it; escaping here would do it twice. An
        // empty note leaves the state alone, without the colon.
        for (const FailureCause &c : f.failures)
            rows.push_back({c.state + (c.note.empty() ? "" : ": " + c.note), c.batches});
        page += BarRows("failure-chart", rows, "#d62728");
        page += "<table id=\"causes\"><tr><th>state</th><th>what was said</th><th>batches</th></tr>";
        for (const FailureCause &c : f.failures) {
            page += "<tr data-state=\"" + Html(c.state) + "\"><td>" + Html(c.state) + "</td><td>" + Html(c.note) +
                    "</td><td class=\"n\" data-figure=\"batches\">" + Num(c.batches) + "</td></tr>";
        }
        page += "</table>";
    }
    page += "</section>\n";

    page += "<section id=\"pools\"><h2>Pools</h2>";
    if (f.pools.empty()) {
        page += "<p>The ledger has no pools.</p>";
    } else {
        page += PoolChart(f.pools);
        page +=
            "<table id=\"pool-levels\"><tr><th>tag</th><th>used</th><th>bound but unverified</th><th>free</th>"
            "<th>total</th><th>used in this window</th><th>per hour</th><th>lasts at this rate</th></tr>";
        for (const PoolLevel &p : f.pools) {
            // HoursLeft is put in without Html because it returns a number or a fixed phrase.
            page += "<tr data-tag=\"" + Html(p.status.tag) + "\"><td>" + Html(p.status.tag) +
                    "</td><td class=\"n\" data-figure=\"used\">" + Num(p.status.used) +
                    "</td><td class=\"n\" data-figure=\"bound\">" + Num(p.status.bound) +
                    "</td><td class=\"n\" data-figure=\"free\">" + Num(p.status.free) +
                    "</td><td class=\"n\" data-figure=\"total\">" + Num(p.status.total) +
                    "</td><td class=\"n\" data-figure=\"used-in-window\">" + Num(p.usedInWindow) +
                    "</td><td class=\"n\">" + Fixed(p.perHour, 1) + "</td><td data-figure=\"hours-left\">" +
                    HoursLeft(p) + "</td></tr>";
        }
        page += "</table>";
    }
    page += "</section>\n";

    page += "<section id=\"requeue\"><h2>Boards to queue again</h2>";
    if (f.requeue.empty()) {
        page += "<p>None: every device's latest batch in this window passed.</p>";
    } else {
        page +=
            "<p>Each device whose latest batch in this window did not pass; queue it again with "
            "<code>--replace</code>.</p><table id=\"requeue-list\"><tr><th>device</th><th>station</th>"
            "<th>batch</th><th>time</th><th>state</th><th>what was said</th></tr>";
        for (const Batch &b : f.requeue) {
            // The cell shows the first 16 characters of the device; the whole value stays in the
            // tooltip and in data-device. A shorter one is shown in full, as substr stops at the
            // end.
            page += "<tr data-device=\"" + Html(b.device) + "\"><td><code title=\"" + Html(b.device) + "\">" +
                    Html(b.device.substr(0, 16)) + "</code></td><td>" + Html(b.station) + "</td><td>" + Html(b.batch) +
                    "</td><td>" + Html(b.time) + "</td><td>" + Html(b.state) + "</td><td>" + Html(b.note) +
                    "</td></tr>";
        }
        page += "</table>";
    }
    page += "</section>\n</body></html>\n";
    return page;
}

}  // namespace facdata::ledger
