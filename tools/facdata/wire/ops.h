// The requests of the station-agent wire, by the name a request's "op" gives, and the
// bounds of their fields that both ends check. The station sends them through its client
// (station/agent_client.h), the agent serves them (agent/session.cpp); what each request
// holds and what it is answered: docs/agent-protocol.md.
#pragma once

#include <cstddef>
#include <string_view>

namespace facdata::wire::op {

// Reads.
inline constexpr std::string_view kIdentify = "identify";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kStored = "stored";
inline constexpr std::string_view kFieldGet = "field-get";
inline constexpr std::string_view kTestResultGet = "test-result-get";
inline constexpr std::string_view kNal = "nal";
inline constexpr std::string_view kCommandCheck = "command-check";
// Writes: the key check, the batches and what becomes of them, factory records.
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kKeyCheck = "key-check";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kBatch = "batch";
inline constexpr std::string_view kFieldSet = "field-set";
inline constexpr std::string_view kTestResultSet = "test-result-set";

}  // namespace facdata::wire::op

namespace facdata::wire {

// Bounds of requests and answers that both ends check.
inline constexpr size_t kMaxTags = 64;          // tags of one read or stored
inline constexpr size_t kMaxItems = 64;         // items of one write, and of its answer
inline constexpr size_t kMaxName = 32;          // a tag, a field's name, a command's name
inline constexpr size_t kMaxRecord = 4096;      // a record a write sends
inline constexpr size_t kMaxStoredSent = 4096;  // bytes of a stored record sent
inline constexpr size_t kMaxCommandHex = 8192;  // a command's hex text
inline constexpr size_t kMaxDecode = 8;         // a command's decode value
// A batch's id: the station's, new to the device, sent as hex.
inline constexpr size_t kBatchIdLen = 16;

}  // namespace facdata::wire
