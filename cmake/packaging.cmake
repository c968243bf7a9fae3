# A Debian package of the client: `cpack` in the build tree writes
# tolvane_<version>_<arch>.deb, installing under /usr what `cmake --install` installs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${TOLVANE_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolvane Cloud")
set(TOLVANE_PACKAGE_MAINTAINER "Tolvane Cloud <cli@tolvane.cloud>"
  CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${TOLVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Tolvane Cloud platform")
# The long description below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tolvane signs in to the Tolvane Cloud application platform, checks
a source tree for common first-deploy problems, deploys a local directory to
a live URL, and manages projects, environments, services, variables,
domains, builds, releases, volume files and access tokens. `tolvane mcp`
serves the same operations to AI coding agents over the Model Context
Protocol.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvane.cloud")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tolvane_<version>_<arch>.deb
set(CPACK_STRIP_FILES ON)

find_program(DPKG_EXECUTABLE dpkg)
if(DPKG_EXECUTABLE)
  execute_process(COMMAND ${DPKG_EXECUTABLE} --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The loader only needs libc (libc6, at the version of the newest symbol the client uses,
# which dpkg-shlibdeps works out). The rest is opened on first use, so no tool sees it:
# - libcurl4 (libcurl.so.4): every command that talks to the platform fails without it.
# - libarchive13 (libarchive.so.13): deploying packs the source with it.
# - zlib1g (libz.so.1): deploying compresses the archive with it (and libcurl needs it).
# - libssl3 (libcrypto.so.3): only `tolvane upgrade` hashes with it, and a packaged client
#   leaves upgrading to the package manager; libcurl4 depends on libssl3 besides.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libarchive13, zlib1g")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3")
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-dev, the libc version comes from the newest GLIBC_ symbol version of the
  # built client, read when cpack runs (packaging_libc.cmake).
  set(CPACK_TOLVANE_CLIENT ${CMAKE_BINARY_DIR}/tolvane)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging_libc.cmake)
endif()

# Debian ships manual pages compressed (gzip -9n); `cmake --install` keeps the plain page.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging_compress_man.cmake)

# `package_source`: the sources as a tarball, without build trees and installed modules.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git$" "/\\.git/" "/build/" "/build-[^/]*/" "/node_modules/")

include(CPack)
