/* A C program using the installed library: finds an item in the active catalogue and
 * takes a zeroed block the size of its stored signature. */
#include <stdio.h>
#include <stdlib.h>

#include <zuvevuzevirerer_shared.h>

int main(int argc, char **argv)
{
    const char *funcTag = argc > 1 ? argv[1] : "MACBT";
    FacSignDataTblInfo info;
    const FacSignDataItem *row;
    DataBuff block;
    int32_t index;

    if (GetFacSignDataTblInfo(&info) != 0 || info.tblLen == 0) {
        fprintf(stderr, "no catalogue\n");
        return 1;
    }
    index = GetFacSignDataTblIndex(&info, funcTag, info.tblPtr[0].signType);
    if (index < 0) {
        fprintf(stderr, "%s is not a signed item\n", funcTag);
        return 1;
    }
    row = &info.tblPtr[index];
    if (MallocSpaceForData(&block, row->keySignLen) != 0) {
        return 1;
    }
    printf("%s: row %d of %u, %s, OEM-info item %u, signature field %u bytes\n", row->funcTag, (int)index,
           (unsigned)info.tblLen, row->signType, (unsigned)row->mainId, (unsigned)block.bufLen);
    free(block.buf);
    return 0;
}
