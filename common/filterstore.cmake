# Signed filter containers (vantrel_rsa_sign) and the filter store with its load/save
# hooks (vantrel_filterstore).
#
# The built-in public key is the filter publisher's key and is fixed per build:
#   -DVANTREL_FILTER_PUBLIC_KEY=/path/to/publisher_public.pem
# The file must hold a 2048-bit RSA public key; the build refuses anything else. When no
# file is given, a development key pair is made in the build tree (never in the source
# tree), its public half is built in, and the tests sign with its private half.

set(VANTREL_FILTER_PUBLIC_KEY "" CACHE FILEPATH
    "PEM file with the filter publisher's 2048-bit RSA public key (empty: generate a development key pair in the build tree)")

find_program(VANTREL_OPENSSL openssl)
if(NOT VANTREL_OPENSSL)
  message(FATAL_ERROR "openssl is needed to check or generate the built-in filter signing key")
endif()

set(filterstore_key_dir ${CMAKE_BINARY_DIR}/filterstore-keys)
file(MAKE_DIRECTORY ${filterstore_key_dir})

# Makes a private key in the build tree unless it is already there, so that configuring
# again keeps the key that earlier builds and signed files were made with.
function(vantrel_filterstore_make_key path)
  if(EXISTS ${path})
    return()
  endif()
  execute_process(
    COMMAND ${VANTREL_OPENSSL} genpkey ${ARGN} -out ${path}.new
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot generate key ${path}: ${err}")
  endif()
  file(CHMOD ${path}.new PERMISSIONS OWNER_READ OWNER_WRITE)
  execute_process(
    COMMAND ${VANTREL_OPENSSL} pkey -in ${path}.new -pubout -out ${path}.pub
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot write the public half of ${path}: ${err}")
  endif()
  file(RENAME ${path}.new ${path})
endfunction()

if(VANTREL_FILTER_PUBLIC_KEY)
  get_filename_component(filterstore_key_input ${VANTREL_FILTER_PUBLIC_KEY} ABSOLUTE)
  if(NOT EXISTS ${filterstore_key_input})
    message(FATAL_ERROR "VANTREL_FILTER_PUBLIC_KEY: no such file: ${filterstore_key_input}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${filterstore_key_input})
  set(filterstore_pubin -pubin)
  set(filterstore_test_signing_key "")
else()
  set(filterstore_key_input ${filterstore_key_dir}/dev_filter_signing_key.pem)
  vantrel_filterstore_make_key(${filterstore_key_input} -algorithm RSA -pkeyopt rsa_keygen_bits:2048)
  set(filterstore_pubin "")
  set(filterstore_test_signing_key ${filterstore_key_input})
endif()

# Normalise to SubjectPublicKeyInfo PEM. openssl refuses private keys given with -pubin
# and anything that is not a key at all.
execute_process(
  COMMAND ${VANTREL_OPENSSL} pkey ${filterstore_pubin} -in ${filterstore_key_input} -pubout
  RESULT_VARIABLE filterstore_rc OUTPUT_VARIABLE filterstore_pem ERROR_VARIABLE filterstore_err)
if(NOT filterstore_rc EQUAL 0)
  message(FATAL_ERROR "VANTREL_FILTER_PUBLIC_KEY: ${filterstore_key_input} is not a PEM public key: ${filterstore_err}")
endif()
string(STRIP "${filterstore_pem}" filterstore_pem)
# rsaEncryption with a 257-byte modulus INTEGER (leading 00, top bit set) is exactly a
# 2048-bit RSA key; with the 3-byte exponent the block is the 450-character form the
# program embeds.
string(LENGTH "${filterstore_pem}" filterstore_pem_length)
string(REGEX MATCH "^-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA[A-Za-z0-9+/]+\n([A-Za-z0-9+/]+\n)+[A-Za-z0-9+/=]+\n-----END PUBLIC KEY-----$"
       filterstore_pem_ok "${filterstore_pem}")
if(NOT filterstore_pem_ok OR NOT filterstore_pem_length EQUAL 450)
  message(FATAL_ERROR "VANTREL_FILTER_PUBLIC_KEY: ${filterstore_key_input} is not a 2048-bit RSA public key")
endif()
file(WRITE ${filterstore_key_dir}/builtin_filter_public_key.pem.new "${filterstore_pem}")
file(COPY_FILE ${filterstore_key_dir}/builtin_filter_public_key.pem.new
     ${filterstore_key_dir}/builtin_filter_public_key.pem ONLY_IF_DIFFERENT)
file(REMOVE ${filterstore_key_dir}/builtin_filter_public_key.pem.new)

if(VANTREL_FILTER_PUBLIC_KEY)
  set(VANTREL_FILTER_KEY_SOURCE "the configured publisher key")
  message(STATUS "Filter store: built-in public key from ${filterstore_key_input}")
else()
  set(VANTREL_FILTER_KEY_SOURCE "the development key pair in the build tree")
  message(STATUS "Filter store: built-in public key is a development key (${filterstore_key_dir})")
endif()
string(REPLACE "\n" "\\n" VANTREL_FILTER_KEY_LITERAL "${filterstore_pem}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/rsa_sign_builtin_key.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/rsa_sign_builtin_key.cpp @ONLY)

# Further keys only the tests use: another 2048-bit key, a 1024-bit key and an EC key.
if(VANTREL_BUILD_TESTS)
  vantrel_filterstore_make_key(${filterstore_key_dir}/test_other_2048.pem -algorithm RSA -pkeyopt rsa_keygen_bits:2048)
  vantrel_filterstore_make_key(${filterstore_key_dir}/test_rsa_1024.pem -algorithm RSA -pkeyopt rsa_keygen_bits:1024)
  vantrel_filterstore_make_key(${filterstore_key_dir}/test_ec_p256.pem -algorithm EC -pkeyopt ec_paramgen_curve:P-256)
endif()
set_property(GLOBAL PROPERTY VANTREL_FILTER_KEY_DIR ${filterstore_key_dir})
set_property(GLOBAL PROPERTY VANTREL_FILTER_TEST_SIGNING_KEY "${filterstore_test_signing_key}")

add_library(vantrel_rsa_sign STATIC
  ${CMAKE_CURRENT_LIST_DIR}/rsa_sign.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/rsa_sign_builtin_key.cpp
)
target_include_directories(vantrel_rsa_sign PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vantrel_rsa_sign PUBLIC vantrel_mbedtls)

# The replace-by-rename writer is part of the common runtime: every writer of the store
# (and anything else that must never leave a half-written file) uses it.
target_sources(vantrel_common PRIVATE ${CMAKE_CURRENT_LIST_DIR}/AtomicFile.cpp)

# The store needs the generated filter messages.
if(EXISTS ${PROJECT_SOURCE_DIR}/proto/CMakeLists.txt)
  add_library(vantrel_filterstore STATIC
    ${CMAKE_CURRENT_LIST_DIR}/FilterHooks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FilterManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FilterManagerUpdator.cpp
  )
  target_include_directories(vantrel_filterstore PUBLIC ${PROJECT_SOURCE_DIR})
  # The store derives each slot's sub-sampling section with the converter's design.
  target_link_libraries(vantrel_filterstore PUBLIC vantrel_common vantrel_proto vantrel_rsa_sign vantrel_filterconv
                        protobuf::libprotobuf)
endif()
