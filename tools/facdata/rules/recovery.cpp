#include "facdata/rules/recovery.h"

namespace facdata {

std::string LeftPending(const std::string &dir, bool journal, bool temps, bool locked, const std::string &lockFile)
{
    if (journal) {
        return "the device cannot be written by this run and an interrupted batch is pending "
               "(its journal stays for a run that can write the device)";
    }
    if (temps) return "the device cannot be written by this run; temporary files of interrupted writes stay";
    if (!locked) return "read without the device's lock: " + dir + "/" + lockFile + " cannot be created by this run";
    return "";
}

nlohmann::json RecoveryJson(const Recovery &recovery)
{
    nlohmann::json doc = {{"device", recovery.device}, {"temporaryFilesRemoved", recovery.tempsRemoved}};
    if (!recovery.skipped.empty()) {
        doc["action"] = "skipped";
        doc["reason"] = recovery.skipped;
        return doc;
    }
    if (recovery.items == 0 && recovery.batch.empty()) {
        doc["action"] = "cleaned";
        return doc;
    }
    doc["batch"] = recovery.batch;
    doc["action"] = recovery.completed ? "completed" : "rolled back";
    doc["items"] = recovery.items;
    doc["putBack"] = recovery.putBack;
    return doc;
}

std::string RecoveryText(const Recovery &recovery)
{
    if (!recovery.skipped.empty()) return "not recovered: " + recovery.skipped;
    std::string temps = std::to_string(recovery.tempsRemoved) + " temporary file(s) of interrupted writes removed";
    if (recovery.items == 0 && recovery.batch.empty()) return temps;
    std::string items = std::to_string(recovery.items) + " item(s)";
    if (recovery.completed) {
        return "an interrupted " + recovery.batch + " batch of " + items + " had replaced all of them: completed; " +
               temps;
    }
    return "an interrupted " + recovery.batch + " batch of " + items + " rolled back (" +
           std::to_string(recovery.putBack) + " put back as they were before it); " + temps;
}

}  // namespace facdata
