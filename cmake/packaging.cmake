# Debian packages from CPack, one per install component:
#   libvx5-<soversion>  the shared libraries (component `runtime`)
#   libvx5-dev          headers, CMake package, pkg-config files (`dev`)
#   vx5-tools           vx5-midi and vx5-host-demo (`tools`)
# Built by scripts/package.sh: a Release tree configured for /usr, then
# `cpack -G DEB` in it. Versions come from the project's version.

# Each package carries its copyright and changelog, as Debian expects.
set(_vx5_pkg_runtime libvx5-${PROJECT_VERSION_MAJOR})
set(_vx5_pkg_dev libvx5-dev)
set(_vx5_pkg_tools vx5-tools)
set(_vx5_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog RESULT_VARIABLE _gz)
if(NOT _gz EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${PROJECT_BINARY_DIR}/debian/changelog")
endif()
file(RENAME ${PROJECT_BINARY_DIR}/debian/changelog.gz ${_vx5_changelog})
foreach(component runtime dev tools)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_vx5_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_vx5_pkg_${component}} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vx5)
set(CPACK_PACKAGE_VENDOR "vx5 developers")
set(CPACK_PACKAGE_CONTACT "vx5 developers <vx5-devel@vx5.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # <package>_<version>-<release>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Dependencies on other packages from dpkg-shlibdeps; those between our own
# packages from the components (exact version). The runtime package
# declares its libraries (DEBIAN/shlibs) for packages built against them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/utilities ${PROJECT_BINARY_DIR}/platform/host
  ${PROJECT_BINARY_DIR}/transport ${PROJECT_BINARY_DIR}/qtoptserver)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_vx5_pkg_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# dpkg runs ldconfig once after installing or removing libraries.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "vx5 MIDI transport and Qt hosting libraries
The shared libraries that a desktop host application loads into its own
process: libvx5_transport (MIDI ports with persistent identities, over JACK
or an in-process MIDI service), libvx5_qtoptserver (Qt windows under a
host's own event loop, X11 embedding), libvx5_host and libvx5_utilities.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_vx5_pkg_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# What the CMake package and the pkg-config files ask for (Qt 6 Core, Gui
# and Widgets, and their pkg-config files).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "vx5 MIDI transport and Qt hosting libraries (development files)
Headers (include/vx5/), the CMake package (find_package(vx5)) and the
pkg-config files (vx5-transport, vx5-qtoptserver, vx5-host, vx5-utilities)
for building a host application against the vx5 libraries.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${_vx5_pkg_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "vx5 MIDI command-line tool and host demo
vx5-midi lists the MIDI ports with their identities, monitors an input and
sends bytes or SysEx files to an output, over JACK or the in-process MIDI
service. vx5-host-demo is a small host application that shows Qt content
embedded in an X11 window of its own.")

include(CPack)
