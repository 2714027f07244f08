/*
 * Generates each shared key pair once, on its first use.
 */
#include "test_keys.h"

namespace zuvtest {

const TestKey &TestKey::Shared()
{
    static const TestKey key;
    return key;
}

const TestKey &TestKey::Other()
{
    static const TestKey key;
    return key;
}

}  // namespace zuvtest
