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

}  // namespace facdata::testhooks

#ifdef FACDATA_TEST_HOOKS
// The tests' sanitizer builds restart the ledger's server under running stations:
// libpqxx 6.4 keeps the result of a statement that failed on a lost connection.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpqxx\n";
}
#endif
