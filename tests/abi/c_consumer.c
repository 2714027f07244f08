/* A C99 program's use of the public header. */
#include <stdlib.h>
#include <string.h>

#include "zuvevuzevirerer_shared.h"

int ZuvCConsumerRun(void);

/* Returns 0 when all checks hold; otherwise the number, 1 to 4, tells which step failed. */
int ZuvCConsumerRun(void)
{
    FacSignDataTblInfo info;
    DataBuff block;
    int index;

    memset(&info, 0, sizeof(info));
    if (GetFacSignDataTblInfo(&info) != 0 || info.tblLen != 20) {
        return 1;
    }
    index = GetFacSignDataTblIndex(&info, "MACWLAN2", info.tblPtr[0].signType);
    if (index != 16) {
        return 2;
    }
    if (MallocSpaceForData(&block, 3) != 0 || block.bufLen != 3 || block.buf[2] != 0) {
        return 3;
    }
    free(block.buf);
    /* Holds only for a struct without padding: 11 bytes with 8-byte pointers, where natural
       alignment would give 16. */
    if (sizeof(TlvItem) != 1 + 2 + sizeof(void *)) {
        return 4;
    }
    return 0;
}
