// A small reader of 64-bit ELF files, for checking what the built library holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "temp_device.h"

namespace zuvtest {

struct ElfSymbol {
    std::string name;
    bool defined;
    bool global;   // global or weak binding
    bool visible;  // default or protected visibility
    bool function;
};

class ElfFile {
public:
    // Throws when the file is not a readable 64-bit ELF file.
    explicit ElfFile(const std::string &path);

    // The bytes of the named section; nothing when there is no such section.
    std::optional<Bytes> Section(const std::string &name) const;
    std::vector<ElfSymbol> DynamicSymbols() const;
    // The libraries it names as needed at load time.
    std::vector<std::string> Needed() const;
    // Its run paths (DT_RPATH and DT_RUNPATH), each as written: entries joined by ':'.
    std::vector<std::string> RunPaths() const;
    // The GNU build-id.
    std::optional<Bytes> BuildId() const;

private:
    struct SectionHeader {
        std::string name;
        uint32_t type;
        uint64_t offset;
        uint64_t size;
        uint32_t link;
    };
    Bytes Slice(uint64_t offset, uint64_t size) const;
    const SectionHeader *Find(const std::string &name) const;
    // The strings of the dynamic section's entries of those tags.
    std::vector<std::string> DynamicStrings(std::initializer_list<int64_t> tags) const;

    Bytes image_;
    std::vector<SectionHeader> sections_;
};

}  // namespace zuvtest
