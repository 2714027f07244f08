/* The exported records as a C99 compiler lays them out. */
#include "layout.h"

#include "zuvevuzevirerer_shared.h"

#define ZUV_C_FIELD(type, field) offsetof(type, field)
#define ZUV_C_SIZE(type) sizeof(type)
const size_t ZuvCRecordLayout[] = {ZUV_RECORD_LAYOUT(ZUV_C_FIELD, ZUV_C_SIZE)};
const size_t ZuvCRecordLayoutLength = sizeof(ZuvCRecordLayout) / sizeof(ZuvCRecordLayout[0]);
