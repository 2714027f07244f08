/*
 * Gives each log line its two numeric references: a 32-bit id of this module and the distance of a
 * format from the start of the format section. LogDictId walks the loaded modules, picks the one
 * whose loadable segment holds the section's start symbol and reads the build-id from that
 * module's note segments. The result is shared through one atomic, so later calls skip the walk.
 * LogFormatOffset needs no search and can be called before or after it.
 */
#include "log.h"

#include <atomic>
#include <cstring>

#include <elf.h>
#include <link.h>

// Start of the section of formats, provided by the linker.
extern "C" const char __start_zuv_logfmt[] __attribute__((visibility("hidden")));

namespace zuv {
namespace {

struct BuildIdSearch {
    uintptr_t anchor;  // an address inside this module
    uint32_t prefix;
    bool found;
};

bool SegmentHolds(const dl_phdr_info *info, uintptr_t address)
{
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // The lower bound is tested first because the unsigned difference would wrap below it;
        // comparing the difference also avoids overflow in start + p_memsz.
        if (ph.p_type == PT_LOAD && address >= start && address - start < ph.p_memsz) return true;
    }
    return false;
}

// Reads the build-id note of one loaded module; every size is checked against its segment.
bool ReadBuildIdPrefix(const dl_phdr_info *info, uint32_t *prefix)
{
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto *p = reinterpret_cast<const uint8_t *>(info->dlpi_addr + ph.p_vaddr);
        size_t left = ph.p_memsz;
        while (left >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) note;
            std::memcpy(&note, p, sizeof(note));
            // Name and descriptor are each padded to 4 bytes, so a size of 5 takes 8.
            size_t nameSize = (static_cast<size_t>(note.n_namesz) + 3) & ~static_cast<size_t>(3);
            size_t descSize = (static_cast<size_t>(note.n_descsz) + 3) & ~static_cast<size_t>(3);
            size_t body = left - sizeof(note);
            // The name is checked first, so body - nameSize cannot wrap. A bad note ends this
            // segment only; later note segments are still tried.
            if (nameSize > body || descSize > body - nameSize) break;
            const uint8_t *name = p + sizeof(note);
            const uint8_t *desc = name + nameSize;
            // The name length 4 counts the NUL after "GNU". A descriptor starting 12 34 ab cd
            // gives 0x1234abcd.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                note.n_descsz >= 4) {
                *prefix = static_cast<uint32_t>(desc[0]) << 24 | static_cast<uint32_t>(desc[1]) << 16 |
                          static_cast<uint32_t>(desc[2]) << 8 | desc[3];
                return true;
            }
            size_t step = sizeof(note) + nameSize + descSize;
            p += step;
            left -= step;
        }
    }
    return false;
}

int VisitModule(dl_phdr_info *info, size_t, void *data)
{
    auto *search = static_cast<BuildIdSearch *>(data);
    if (!SegmentHolds(info, search->anchor)) return 0;
    search->found = ReadBuildIdPrefix(info, &search->prefix);
    // A nonzero return stops the walk, even without a build-id, since no other module can hold the
    // anchor.
    return 1;
}

uint32_t FindBuildIdPrefix()
{
    BuildIdSearch search {reinterpret_cast<uintptr_t>(&__start_zuv_logfmt), 0, false};
    dl_iterate_phdr(VisitModule, &search);
    return search.found ? search.prefix : 0;
}

// 0 until found; a module without a build-id keeps looking, which costs only time.
std::atomic<uint32_t> g_dictId {0};

}  // namespace

uint32_t LogDictId()
{
    uint32_t id = g_dictId.load(std::memory_order_relaxed);
    // Threads that race here each search and store the same value, and no other data is published
    // with it, so relaxed ordering is enough.
    if (id == 0) {
        id = FindBuildIdPrefix();
        g_dictId.store(id, std::memory_order_relaxed);
    }
    return id;
}

uint32_t LogFormatOffset(const char *format)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(format) - reinterpret_cast<uintptr_t>(__start_zuv_logfmt));
}

}  // namespace zuv
