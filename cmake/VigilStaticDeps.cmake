# VIGIL_STATIC_DEPS: link gRPC, Protobuf, Abseil and what only they pull in (upb, c-ares,
# RE2, address_sorting, gpr) from Debian's static archives instead of their shared libraries.
#
# Why: with the shared libraries the agent maps some 80 objects, most of its resident memory
# is library pages, and each library costs private relocation pages. Linked statically, only
# the members the agent references are copied in, and with per-function/per-data sections
# and --gc-sections the unused parts of those members are dropped as well.
#
# How: the imported targets stay the ones find_package() made (gRPC::*, absl::*,
# protobuf::libprotobuf, c-ares::cares, re2::re2, PkgConfig::RE2); their library files are
# pointed at the lib<name>.a beside the lib<name>.so. CMake then orders the archives from
# the targets' own link interfaces, and every target of the build (the agent, tests, tools)
# links the same copy, so no program ever has a static and a shared Abseil or RE2 at once.
# Which libraries become static is taken from `pkg-config --static grpc++ protobuf`: every
# library it lists, except the ones below that stay shared.
#
# Kept shared, on purpose:
#  - libc, libm, libdl, librt, libpthread, libatomic, libstdc++, libgcc_s: the system's
#    runtime, loaded by every process anyway.
#  - OpenSSL (ssl, crypto) and zlib: the agent's HTTP side (libcpp-httplib.so, which has no
#    static archive) and its plugin checksums load libssl.so.3, libcrypto.so.3 and libz.so.1
#    regardless, so static copies would add private pages without removing a mapping, and
#    two OpenSSLs in one process is a hazard.
#  - libsystemd, libzookeeper_mt, libmicrohttpd, prometheus-cpp, fmt, PCRE2, uuid: not part
#    of the gRPC/Protobuf chain, and none of them links Abseil, Protobuf or RE2.
if(NOT VIGIL_STATIC_DEPS)
  return()
endif()

set(vigil_keep_shared c m dl rt pthread atomic stdc++ gcc_s ssl crypto z)

pkg_check_modules(VIGIL_GRPC_PC REQUIRED grpc++ protobuf)
set(vigil_static_names ${VIGIL_GRPC_PC_STATIC_LIBRARIES})
list(REMOVE_DUPLICATES vigil_static_names)
list(REMOVE_ITEM vigil_static_names ${vigil_keep_shared})

# lib<name>.a for every library that becomes static; a missing archive is a configure error,
# not a silent fall-back to the shared library.
set(vigil_static_archives)
foreach(name IN LISTS vigil_static_names)
  find_library(VIGIL_STATIC_${name} NAMES lib${name}.a HINTS ${VIGIL_GRPC_PC_STATIC_LIBRARY_DIRS} NO_CACHE)
  if(NOT VIGIL_STATIC_${name})
    message(FATAL_ERROR "VIGIL_STATIC_DEPS: no static archive lib${name}.a")
  endif()
  set(vigil_archive_of_${name} ${VIGIL_STATIC_${name}})
  list(APPEND vigil_static_archives ${name})
endforeach()

# The archive for a library item (a path to lib<name>.so[.N], or -l<name>), or empty when
# the item stays as it is.
function(vigil_static_item item out)
  set(result "")
  set(name "")
  # Two tests: a failed MATCHES clears CMAKE_MATCH_1 even after the other one matched.
  if(item MATCHES "/lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(name ${CMAKE_MATCH_1})
  elseif(item MATCHES "^-l(.+)$")
    set(name ${CMAKE_MATCH_1})
  endif()
  if(name AND name IN_LIST vigil_static_archives)
    set(result ${vigil_archive_of_${name}})
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

get_directory_property(vigil_imported IMPORTED_TARGETS)
set(vigil_switched 0)
foreach(target IN LISTS vigil_imported)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    if(NOT configs)
      set(configs "")
    endif()
    set(props IMPORTED_LOCATION)
    foreach(config IN LISTS configs ITEMS RELEASE DEBUG)
      list(APPEND props IMPORTED_LOCATION_${config})
    endforeach()
    list(REMOVE_DUPLICATES props)
    foreach(prop IN LISTS props)
      get_target_property(location ${target} ${prop})
      if(location)
        vigil_static_item("${location}" archive)
        if(archive)
          set_target_properties(${target} PROPERTIES ${prop} ${archive})
          math(EXPR vigil_switched "${vigil_switched} + 1")
        endif()
      endif()
    endforeach()
  endif()
  # pkg-config targets (re2::re2, PkgConfig::RE2) carry the library in their link interface.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    set(new_links)
    set(changed FALSE)
    foreach(item IN LISTS links)
      vigil_static_item("${item}" archive)
      if(archive)
        list(APPEND new_links ${archive})
        set(changed TRUE)
      else()
        list(APPEND new_links "${item}")
      endif()
    endforeach()
    if(changed)
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${new_links}")
      math(EXPR vigil_switched "${vigil_switched} + 1")
    endif()
  endif()
endforeach()
message(STATUS "VIGIL_STATIC_DEPS: ${vigil_switched} imported library entries use static archives")

# Each function and datum in its own section, so that the linker drops what nothing
# references, in our code and in the archive members it copies in.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
