#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <elf.h>

namespace zuvtest {
namespace {

template <typename T>
T ReadAt(const Bytes &image, uint64_t offset)
{
    // Subtracting after the first test cannot underflow, whereas `offset + sizeof(T)` could wrap
    // for a huge offset and pass.
    if (offset > image.size() || image.size() - offset < sizeof(T)) throw std::runtime_error("ELF read out of range");
    T value;
    // Copied because an offset from the file need not be aligned for T.
    std::memcpy(&value, image.data() + offset, sizeof(T));
    return value;
}

std::string StringAt(const Bytes &table, uint64_t offset)
{
    if (offset >= table.size()) throw std::runtime_error("ELF string out of range");
    const char *start = reinterpret_cast<const char *>(table.data() + offset);
    // strnlen stops at the table's end, so a last string without a terminator is not read past it.
    return std::string(start, strnlen(start, table.size() - offset));
}

}  // namespace

ElfFile::ElfFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto header = ReadAt<Elf64_Ehdr>(image_, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("not a 64-bit ELF file");
    }
    std::vector<Elf64_Shdr> raw;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        raw.push_back(ReadAt<Elf64_Shdr>(image_, header.e_shoff + uint64_t {i} * sizeof(Elf64_Shdr)));
    }
    // Also catches a file without section headers, where `raw` is empty and even index 0 is out of
    // range. Names are resolved in a second pass because the name table is itself one of these
    // sections.
    if (header.e_shstrndx >= raw.size()) throw std::runtime_error("no section names");
    Bytes names = Slice(raw[header.e_shstrndx].sh_offset, raw[header.e_shstrndx].sh_size);
    for (const auto &sh : raw) {
        sections_.push_back({StringAt(names, sh.sh_name), sh.sh_type, sh.sh_offset, sh.sh_size, sh.sh_link});
    }
}

Bytes ElfFile::Slice(uint64_t offset, uint64_t size) const
{
    if (offset > image_.size() || image_.size() - offset < size) throw std::runtime_error("ELF slice out of range");
    return Bytes(image_.begin() + static_cast<long>(offset), image_.begin() + static_cast<long>(offset + size));
}

// Returns the first match. The pointer leads into sections_, which stays unchanged after
// construction, so it is valid as long as this object lives.
const ElfFile::SectionHeader *ElfFile::Find(const std::string &name) const
{
    for (const auto &section : sections_) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

std::optional<Bytes> ElfFile::Section(const std::string &name) const
{
    const SectionHeader *section = Find(name);
    if (section == nullptr) return std::nullopt;
    return Slice(section->offset, section->size);
}

std::vector<ElfSymbol> ElfFile::DynamicSymbols() const
{
    const SectionHeader *dynsym = Find(".dynsym");
    if (dynsym == nullptr || dynsym->link >= sections_.size()) return {};
    // For .dynsym the link field holds the index of the string table that its name offsets refer
    // to.
    Bytes strings = Slice(sections_[dynsym->link].offset, sections_[dynsym->link].size);
    std::vector<ElfSymbol> symbols;
    // Starts at the second entry because ELF reserves the first as a null symbol. With 24-byte
    // entries, a size of 72 gives two symbols, at 24 and 48; an incomplete entry at the end is
    // left out.
    for (uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= dynsym->size; at += sizeof(Elf64_Sym)) {
        auto sym = ReadAt<Elf64_Sym>(image_, dynsym->offset + at);
        unsigned bind = ELF64_ST_BIND(sym.st_info);
        unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
        symbols.push_back(
            {StringAt(strings, sym.st_name), sym.st_shndx != SHN_UNDEF, bind == STB_GLOBAL || bind == STB_WEAK,
             visibility == STV_DEFAULT || visibility == STV_PROTECTED, ELF64_ST_TYPE(sym.st_info) == STT_FUNC});
    }
    return symbols;
}

std::vector<std::string> ElfFile::DynamicStrings(std::initializer_list<int64_t> tags) const
{
    const SectionHeader *dynamic = Find(".dynamic");
    if (dynamic == nullptr || dynamic->link >= sections_.size()) return {};
    Bytes strings = Slice(sections_[dynamic->link].offset, sections_[dynamic->link].size);
    std::vector<std::string> found;
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->size; at += sizeof(Elf64_Dyn)) {
        auto entry = ReadAt<Elf64_Dyn>(image_, dynamic->offset + at);
        if (entry.d_tag == DT_NULL) break;
        for (int64_t tag : tags) {
            if (entry.d_tag == tag) found.push_back(StringAt(strings, entry.d_un.d_val));
        }
    }
    return found;
}

std::vector<std::string> ElfFile::Needed() const
{
    return DynamicStrings({DT_NEEDED});
}

std::vector<std::string> ElfFile::RunPaths() const
{
    return DynamicStrings({DT_RPATH, DT_RUNPATH});
}

std::optional<Bytes> ElfFile::BuildId() const
{
    auto note = Section(".note.gnu.build-id");
    if (!note) return std::nullopt;
    auto header = ReadAt<Elf64_Nhdr>(*note, 0);
    // The name is padded to 4 bytes before the id starts: a size of 4 gives 12 + 4 = 16, a size of
    // 5 gives 12 + 8 = 20. Widening to 64 bits first keeps a huge name size from wrapping to a
    // small offset.
    uint64_t desc = sizeof(Elf64_Nhdr) + ((uint64_t {header.n_namesz} + 3) & ~uint64_t {3});
    if (header.n_type != NT_GNU_BUILD_ID || desc + header.n_descsz > note->size()) return std::nullopt;
    return Bytes(note->begin() + static_cast<long>(desc), note->begin() + static_cast<long>(desc + header.n_descsz));
}

}  // namespace zuvtest
