// SPDX-License-Identifier: MIT
// A throw-away RSA-1024 key pair and self-signed certificate for the fuzz
// targets. TEST ONLY: the private key is public, it protects nothing.
#ifndef KELVORIN_FUZZ_TEST_KEY_H
#define KELVORIN_FUZZ_TEST_KEY_H

static const char kTestPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBALlv3km1rDa37i6R\n"
    "8Cl0dOFG9PjT2qFejJleimuqVnfReaTw8b4LCNZgq3IbXM2EFW+bHO4B4gYU0x89\n"
    "206dcjT6+QS6pyKNdmT5ccvFZRHrbXKZvM2qjJgP2gF6Zih0hluhAyiENvigtJPn\n"
    "XU7nSkYL2otAH95J98bstD4UnZLxAgMBAAECgYA1cwM1Z8INu5JRpgr9R+3wiQ1P\n"
    "M3FPFfucsV1gjyaBPsW7Px/O0Utoz1BbgXuMWUf8dU8vYyeM7S+1T5UI4eTq1rDO\n"
    "5GJhNR2gcIY137Qu9OhpOLDHSsKshTals2SFeOCTeQocIN7kVvF29dPNYCYJDiFN\n"
    "pgkhf/95Ms3pxDSkAQJBAOUqqcHx/CBeOpfeVkKf3q6LROIAjW8Gk3boA0910Xns\n"
    "kpIsDYPPu8M9g2SrbC74Z7DOjp1BR0qw6fT48RT7edECQQDPJmVPJy7xmJCJAQJY\n"
    "ioKqa6ZYDqXvHfJ+STO5qsBXZ7gRnEzqFSZKGgs8Gt8PxCaq6xXTNoW+WU4R9BqH\n"
    "Xa8hAkB7Lhp/eG34jA3cshMVzs8obQ3CmV9srVE4me+ll4PYkJQcY/eDwXaAtKDa\n"
    "zNXizX0W6YB5AKysdjnbhrA3ghDxAkBi5TnIqDRJM0UNo2WzT61CH1KzB4tAtVNn\n"
    "5xrCsTpSgDnobm5p8t7s0bI7Z7jGlia/wqwQwh7n2UrkV12y8o8BAkEAmodkuUOW\n"
    "fNC9puI6nUY6A+otviQDs2Y8ol2Iy3ZUbosHHNa0PnvwnN/n+ubEZPQefN5KJd8S\n"
    "Mgrwr39k8cO6wg==\n"
    "-----END PRIVATE KEY-----\n";

static const char kTestCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICIjCCAYugAwIBAgIUS4RFdfGwQkyE4AkpBuHr+lOAMY4wDQYJKoZIhvcNAQEL\n"
    "BQAwIjEgMB4GA1UEAwwXa2Vsdm9yaW4gZnV6eiB0ZXN0IG9ubHkwIBcNMjYxMjIy\n"
    "MDMyOTI1WhgPMjEyNjExMjgwMzI5MjVaMCIxIDAeBgNVBAMMF2tlbHZvcmluIGZ1\n"
    "enogdGVzdCBvbmx5MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC5b95Jtaw2\n"
    "t+4ukfApdHThRvT409qhXoyZXoprqlZ30Xmk8PG+CwjWYKtyG1zNhBVvmxzuAeIG\n"
    "FNMfPdtOnXI0+vkEuqcijXZk+XHLxWUR621ymbzNqoyYD9oBemYodIZboQMohDb4\n"
    "oLST511O50pGC9qLQB/eSffG7LQ+FJ2S8QIDAQABo1MwUTAdBgNVHQ4EFgQUgUF+\n"
    "I4xFKzeUhXPlKrNqp/2dvncwHwYDVR0jBBgwFoAUgUF+I4xFKzeUhXPlKrNqp/2d\n"
    "vncwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOBgQA6t6D0zGisJTyF\n"
    "SKqw1oJ/sFos4NdAmNrAMCZKA1vCkuoh1njqWguNKZ3JuVlnMmq9OKqGDpX5HH1X\n"
    "RzzcxrgquJMX9eWb6IsquG59lcrv0c2u8D78adL2MgCZoFopFtKQEXl/3nSm+BTF\n"
    "0w+gbbu5kcuSLdfPjQ8P9lARCy31Sw==\n"
    "-----END CERTIFICATE-----\n";

static const char kTestPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC5b95Jtaw2t+4ukfApdHThRvT4\n"
    "09qhXoyZXoprqlZ30Xmk8PG+CwjWYKtyG1zNhBVvmxzuAeIGFNMfPdtOnXI0+vkE\n"
    "uqcijXZk+XHLxWUR621ymbzNqoyYD9oBemYodIZboQMohDb4oLST511O50pGC9qL\n"
    "QB/eSffG7LQ+FJ2S8QIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

#endif
