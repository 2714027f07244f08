/* The reference for a program's start: a minimal OpenSSL program, which loads libcrypto
   and the C runtime, asks the library its version and prints it. */
#include <stdio.h>

#include <openssl/crypto.h>

int main(void)
{
    puts(OpenSSL_version(OPENSSL_VERSION));
    return 0;
}
