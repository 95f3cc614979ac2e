/*
 * Software RSA keys for the tests that check results against OpenSSL's own RSA.
 */
#ifndef ZORVEL_TESTS_GENERATED_RSA_KEY_H
#define ZORVEL_TESTS_GENERATED_RSA_KEY_H

#include <openssl/evp.h>

/*
 * A fresh RSA key pair of `bits` bits (exponent 65537), a provider key; NULL on failure.
 * OpenSSL makes it in a child process, the openssl command, where that runs, else in this
 * process. The key's generation is not under test, and under valgrind, which does not
 * follow a child that runs another program, it would run instrumented: the prime search
 * of a 2048-bit key takes it 20 to 60 s, most of such a test's time.
 */
EVP_PKEY *generated_rsa_key(unsigned int bits);

#endif
