# Imported targets for the Debian packages the project calls.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)

pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)
pkg_check_modules(FUSE REQUIRED IMPORTED_TARGET fuse)
pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET libpcre)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)

# libcuckoo is header-only.
find_path(CUCKOO_INCLUDE_DIR libcuckoo/cuckoohash_map.hh REQUIRED)
add_library(vv_cuckoo INTERFACE)
target_include_directories(vv_cuckoo INTERFACE ${CUCKOO_INCLUDE_DIR})
