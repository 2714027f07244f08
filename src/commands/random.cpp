#include "random.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "common/ownership.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

constexpr uint32_t kMaxRandomLen = 16;

}  // namespace

int32_t FacGetRandomFrom(const char *path, uint8_t *buf, uint32_t len)
{
    if (buf == nullptr || len == 0 || len > kMaxRandomLen) {
        ZUV_LOGE(kTagChipset, "%{public}s:parameter invalid, len is %{public}u !\n", "FacGetRandom", len);
        return 0;
    }
    // From here on a failure leaves no bytes behind, neither stale nor partly read ones.
    UniqueFd device(::open(path, O_RDONLY | O_CLOEXEC));
    if (!device.valid()) {
        ZUV_LOGE(kTagChipset, "%{public}s:open /dev/random fail(%{public}d)!\n", "FacGetRandom", device.get());
        std::memset(buf, 0, len);
        return 0;
    }
    // A short read is not the end: stale bytes must never pass for random ones.
    uint32_t done = 0;
    while (done < len) {
        ssize_t got = ::read(device.get(), buf + done, len - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ZUV_LOGE(kTagChipset, "%{public}s:read random fail \n", "FacGetRandom");
            std::memset(buf, 0, len);
            return 0;
        }
        done += static_cast<uint32_t>(got);
    }
    return 1;
}

}  // namespace zuv

extern "C" int32_t FacGetRandom(uint8_t *buf, uint32_t len)
{
    return zuv::FacGetRandomFrom("/dev/random", buf, len);
}
