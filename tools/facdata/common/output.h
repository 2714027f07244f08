// The one place where results reach the user: lines of text for people, or exactly one
// JSON document on standard output with --json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "facdata/common/errors.h"

namespace facdata {

// Text as one line that a terminal shows as it is: control characters, bytes outside
// ASCII and the backslash as "\xNN", the way the log service writes its lines. Every line
// of text output goes through it, since lines carry text from outside the tool (file
// names, a device path, option values, a signing helper's standard error, a journal's
// batch name), which could otherwise end a line early or drive the terminal. The tool's
// own line breaks are never in a line's text: a message of several lines carries them
// beside it (Failure::lines), and each line is escaped alone.
std::string Escaped(std::string_view text);

class Output {
public:
    Output(bool json, bool verbose) : json_(json), verbose_(verbose) {}

    bool Json() const { return json_; }
    // The subcommand run ("command sign"), for the hint after a usage error.
    void SetCommand(std::string command) { command_ = std::move(command); }
    bool Verbose() const { return verbose_; }
    // The document on one line: one of a stream of them (station).
    void SetOneLine() { indent_ = -1; }
    // Finish and Fail make the document whole but leave it unprinted, until Print: the
    // station prints each device's result in one place, whichever thread served it.
    void SetHeld() { held_ = true; }
    // The held document, printed once; nothing when it was printed already or is unfinished.
    void Print();
    // The exit status Finish or Fail gave; -1 before.
    int Exit() const { return exit_; }

    // The fields of the JSON document; "ok", "exit" and "error" are set when it is printed.
    nlohmann::json &Doc() { return doc_; }
    // A line for people, escaped; printed at once, and only without --json.
    void Line(const std::string &text) const;
    // "facdata: TEXT" (escaped) on standard error, and only without --json: what the run
    // says beside its result (a recovered batch).
    void Note(const std::string &text) const;
    // "facdata: TEXT" (escaped) on standard error, with --json too: what ended the run
    // early (an interrupt), which no document on standard output says.
    void Alert(const std::string &text) const;
    // The library's lines of one operation: shown under the item when it failed, or
    // always with --verbose; in JSON the item's "log" array.
    void Log(nlohmann::json &item, const std::vector<std::string> &lines, bool failed) const;

    // Prints the document (JSON) and gives the exit status back. Bytes that are not UTF-8
    // are printed as U+FFFD: the document stays valid whatever its strings held.
    int Finish(int exit);
    // A failure: "facdata: MESSAGE" (escaped) and the library's lines of it on standard
    // error, then for a usage error the subcommand's --help; or the document with
    // "ok": false, "error" and "log".
    int Fail(const std::string &message, int exit, const std::vector<std::string> &log = {});
    // The same for an error whose message has lines of its own: its first line after
    // "facdata: ", each further one indented under it, every one escaped; in JSON its
    // message whole.
    int Fail(const Failure &failure, int exit, const std::vector<std::string> &log = {});
    int Fail(const UsageError &error, int exit, const std::vector<std::string> &log = {});

private:
    int FailWith(const std::string &message, const std::vector<std::string> &lines, int exit,
                 const std::vector<std::string> &log);

    bool json_;
    bool verbose_;
    bool finished_ = false;
    bool held_ = false;
    bool printed_ = false;
    int exit_ = -1;
    int indent_ = 2;
    std::string command_;
    nlohmann::json doc_ = nlohmann::json::object();
};

// A value as JSON: its text when it is printable, else null (the "hex" field holds it).
nlohmann::json TextOrNull(const std::vector<uint8_t> &value);
// `text` padded with spaces to `width` columns, or followed by one space when it fills them.
std::string Padded(const std::string &text, size_t width);
// A value as a person reads it: its text when printable, else "hex:" and its digits.
std::string Shown(const std::vector<uint8_t> &value);

}  // namespace facdata
