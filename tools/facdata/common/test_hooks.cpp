#include "facdata/common/test_hooks.h"

#include <cstdlib>

namespace facdata::testhooks {
namespace {

#ifdef FACDATA_TEST_HOOKS
// A count from the environment; -1 when unset.
long Count(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return -1;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    return *end == '\0' && n >= 0 ? n : -1;
}
#else
long Count(const char *)
{
    return -1;
}
#endif

}  // namespace

long CrashAfter()
{
    static const long after = Count("FACDATA_TEST_CRASH_AFTER");
    return after;
}

long FailingReplacement()
{
    static const long failing = Count("FACDATA_TEST_FAIL_REPLACEMENT");
    return failing;
}

const Hold &HoldAt()
{
    static const Hold hold = [] {
        Hold asked;
#ifdef FACDATA_TEST_HOOKS
        const char *text = std::getenv("FACDATA_TEST_HOLD");
        std::string spec = text != nullptr ? text : "";
        size_t first = spec.find(':');
        size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
        if (second == std::string::npos) return asked;
        char *end = nullptr;
        long count = std::strtol(spec.c_str() + first + 1, &end, 10);
        if (end != spec.c_str() + second || count < 1) return asked;
        asked = {spec.substr(0, first), static_cast<int>(count), spec.substr(second + 1)};
#endif
        return asked;
    }();
    return hold;
}

}  // namespace facdata::testhooks

#ifdef FACDATA_TEST_HOOKS
// The tests' sanitizer builds restart the ledger's server under running stations:
// libpqxx 6.4 keeps the result of a statement that failed on a lost connection.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpqxx\n";
}
#endif
