# The libraries of the brantel executable, shared or static.
#
# A short command (version, a pooled exec) spends most of its start in the
# dynamic loader when it maps libcrypto, libssl, ICU, fmt, libsodium and libstdc++ as
# shared objects and resolves their symbols; the empty program it is
# compared with maps libc alone. An executable that sets the property
# BRANTEL_STATIC_RUNTIME (the brantel executable, see cmd/brantel) links
# these from their static archives, so that only libc and libm are loaded
# as it starts; every other target (the tests, the test peers) links the
# shared objects, which keeps the build trees small. Each imported target
# below picks its form by a generator expression evaluated for the target
# being linked. Turn BRANTEL_STATIC_RUNTIME off to link the executable
# against the shared objects too (for a distribution that rebuilds against
# its own security updates of OpenSSL).
#
# Included before any package looks the libraries up: FindOpenSSL,
# FindPkgConfig and fmt's package file all keep a target that exists.
option(BRANTEL_STATIC_RUNTIME "Link the brantel executable's libraries (OpenSSL, ngtcp2, ICU, libsodium, fmt, libstdc++) statically" ON)

set(brantel_static_on "$<BOOL:$<TARGET_PROPERTY:BRANTEL_STATIC_RUNTIME>>")

# brantel_dual_library(<imported target> SHARED <files...> STATIC <files...>
#                      [INCLUDES <dirs>] [DEFINES <definitions for the shared form>])
function(brantel_dual_library target)
  cmake_parse_arguments(ARG "" "" "SHARED;STATIC;INCLUDES;DEFINES" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(links "")
  foreach(lib IN LISTS ARG_SHARED)
    list(APPEND links "$<$<NOT:${brantel_static_on}>:${lib}>")
  endforeach()
  foreach(lib IN LISTS ARG_STATIC)
    list(APPEND links "$<${brantel_static_on}:${lib}>")
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES "${links}")
  if(ARG_INCLUDES)
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${ARG_INCLUDES}")
  endif()
  if(ARG_DEFINES)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}")
  endif()
endfunction()

function(brantel_find_exact var name)
  find_library(${var} NAMES ${name} NO_CACHE REQUIRED)
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

brantel_find_exact(brantel_crypto_so libcrypto.so)
brantel_find_exact(brantel_crypto_a libcrypto.a)
brantel_find_exact(brantel_ssl_so libssl.so)
brantel_find_exact(brantel_ssl_a libssl.a)
brantel_find_exact(brantel_ngtcp2_so libngtcp2.so)
brantel_find_exact(brantel_ngtcp2_a libngtcp2.a)
brantel_find_exact(brantel_icuuc_so libicuuc.so)
brantel_find_exact(brantel_icuuc_a libicuuc.a)
brantel_find_exact(brantel_icudata_a libicudata.a)
brantel_find_exact(brantel_fmt_so libfmt.so)

brantel_dual_library(OpenSSL::Crypto SHARED "${brantel_crypto_so}" STATIC "${brantel_crypto_a}" ${CMAKE_DL_LIBS} Threads::Threads)
brantel_dual_library(OpenSSL::SSL SHARED "${brantel_ssl_so}" STATIC "${brantel_ssl_a}")
set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
brantel_dual_library(PkgConfig::NGTCP2 SHARED "${brantel_ngtcp2_so}" STATIC "${brantel_ngtcp2_a}")
# libsodium (the audit log's signatures): a shared object loaded at every
# start otherwise, for the few operations that sign or verify audit entries.
brantel_find_exact(brantel_sodium_so libsodium.so)
brantel_find_exact(brantel_sodium_a libsodium.a)
brantel_dual_library(PkgConfig::SODIUM SHARED "${brantel_sodium_so}" STATIC "${brantel_sodium_a}" Threads::Threads)
# ICU's character properties are compiled into libicuuc; its data archive is
# only drawn on if something needs loadable data.
brantel_dual_library(PkgConfig::ICU_UC SHARED "${brantel_icuuc_so}"
                     STATIC "${brantel_icuuc_a}" "${brantel_icudata_a}" ${CMAKE_DL_LIBS} Threads::Threads m)

# fmt ships its shared object only: the static form is its out-of-line part
# compiled here.
add_library(brantel_fmt_static STATIC EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/static_fmt.cpp")
brantel_dual_library(fmt::fmt SHARED "${brantel_fmt_so}" STATIC brantel_fmt_static DEFINES FMT_SHARED)
# fmt's package file refuses to load when only some of its targets exist.
brantel_dual_library(fmt::fmt-header-only DEFINES FMT_HEADER_ONLY=1)
