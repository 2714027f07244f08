// Must not compile: the format's conversions do not match the arguments.
#include <cstddef>

#include "common/log.h"

void LogsAWrongType(size_t length)
{
    ZUV_LOGE(zuv::kTagCommon, "%{public}s: bad length %{public}u\n", "LogsAWrongType", length);
}
