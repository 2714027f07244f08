// A C++ program using the installed library: finds every row of the active catalogue
// again by its tag and sign type, and takes a block the size of its signature field.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include <zuvevuzevirerer_shared.h>

namespace {

struct Free {
    void operator()(uint8_t *block) const { std::free(block); }
};

}  // namespace

int main()
{
    FacSignDataTblInfo info {};
    if (GetFacSignDataTblInfo(&info) != 0) return 1;
    std::span<const FacSignDataItem> rows(info.tblPtr, info.tblLen);
    int index = 0;
    for (const FacSignDataItem &row : rows) {
        if (GetFacSignDataTblIndex(&info, row.funcTag, row.signType) != index) {
            std::fprintf(stderr, "%s: not found at row %d\n", row.funcTag, index);
            return 1;
        }
        DataBuff block {};
        if (MallocSpaceForData(&block, row.keySignLen) != 0) return 1;
        std::unique_ptr<uint8_t, Free> owned(block.buf);
        if (block.bufLen != row.keySignLen) return 1;
        ++index;
    }
    if (rows.empty()) return 1;
    std::printf("%zu signed items, %s\n", rows.size(), rows[0].signType);
    return 0;
}
