# crypt(3) of libxcrypt is the oracle of the password-hash tests, never
# used by the library itself.
find_library(QZ_LIBCRYPT crypt REQUIRED)
set(QZ_TEST_EXTRA_LIBS_auth ${QZ_LIBCRYPT})
set(QZ_TEST_SIM_LIBS_auth ${QZ_LIBCRYPT})
