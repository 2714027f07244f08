/*
 * Turns results and failures into escaped text or one JSON document. Callers fill the document,
 * then Finish or Fail closes it; the first of these fixes the stored status, and later calls only
 * hand back their own argument. With JSON a failure passes through Finish too, which prints at
 * once unless the output is held for Print.
 */
#include "facdata/common/output.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/escape.h"
#include "facdata/common/bytes.h"
#include "facdata/common/errors.h"

namespace facdata {
namespace {

// An empty value passes, so TextOrNull gives "" for it rather than null. Tabs and line feeds lie
// below 0x20 and fail.
bool Printable(const std::vector<uint8_t> &bytes)
{
    for (uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

}  // namespace

std::string Escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    zuv::AppendEscaped(out, text);
    return out;
}

void Output::Line(const std::string &text) const
{
    if (!json_) std::cout << Escaped(text) << "\n" << std::flush;
}

void Output::Note(const std::string &text) const
{
    if (!json_) std::cerr << "facdata: " << Escaped(text) << "\n" << std::flush;
}

void Output::Alert(const std::string &text) const
{
    std::cerr << "facdata: " + Escaped(text) + "\n" << std::flush;
}

void Output::Log(nlohmann::json &item, const std::vector<std::string> &lines, bool failed) const
{
    if (lines.empty() || !(failed || verbose_)) return;
    // The log service has escaped them already.
    if (json_) {
        item["log"] = lines;
        return;
    }
    for (const std::string &line : lines) std::cout << "    library: " << line << "\n";
    std::cout << std::flush;
}

int Output::Finish(int exit)
{
    if (finished_) return exit;
    finished_ = true;
    exit_ = exit;
    if (json_) {
        doc_["ok"] = exit == kExitOk;
        doc_["exit"] = exit;
        if (!held_) Print();
    }
    return exit;
}

void Output::Print()
{
    // After an unheld Finish has printed, this check keeps a later Print from writing the document
    // twice.
    if (!json_ || !finished_ || printed_) return;
    printed_ = true;
    // The default error handler of dump throws on invalid UTF-8, which would lose the result;
    // replace does not.
    std::cout << doc_.dump(indent_, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
}

int Output::Fail(const std::string &message, int exit, const std::vector<std::string> &log)
{
    return FailWith(message, {}, exit, log);
}

int Output::Fail(const Failure &failure, int exit, const std::vector<std::string> &log)
{
    return FailWith(failure.message, failure.lines, exit, log);
}

int Output::Fail(const UsageError &error, int exit, const std::vector<std::string> &log)
{
    return FailWith(error.message, error.lines, exit, log);
}

int Output::FailWith(const std::string &message, const std::vector<std::string> &lines, int exit,
                     const std::vector<std::string> &log)
{
    if (finished_) return exit;
    if (json_) {
        // Fields set before the failure stay in doc_ and are printed beside the error.
        doc_["error"] = message;
        if (!log.empty()) doc_["log"] = log;
        return Finish(exit);
    }
    finished_ = true;
    exit_ = exit;
    std::string text;
    for (const std::string &line : LinesOf(message, lines)) {
        // Each pass adds at least a prefix, so text is empty only for the first line, even when
        // that line itself is empty.
        if (text.empty()) {
            text = "facdata: " + Escaped(line) + "\n";
            continue;
        }
        // Under the first line, whatever indent the line came with (a server's tab).
        size_t start = line.find_first_not_of(" \t");
        // A line of blanks alone has no start and becomes just the indent.
        text += "  " + Escaped(start == std::string::npos ? "" : std::string_view(line).substr(start)) + "\n";
    }
    std::cerr << text;
    for (const std::string &line : log) std::cerr << "    library: " << line << "\n";
    if (exit == kExitUsage)
        std::cerr << "Run facdata " << command_ << (command_.empty() ? "" : " ") << "--help for usage.\n";
    return exit;
}

nlohmann::json TextOrNull(const std::vector<uint8_t> &value)
{
    return Printable(value) ? nlohmann::json(std::string(value.begin(), value.end())) : nlohmann::json(nullptr);
}

std::string Padded(const std::string &text, size_t width)
{
    // Width counts bytes. With width 4, "ab" gets two spaces and "abcd" gets one, so the next
    // column stays apart.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string Shown(const std::vector<uint8_t> &value)
{
    return Printable(value) ? std::string(value.begin(), value.end()) : "hex:" + HexOf(value);
}

}  // namespace facdata
