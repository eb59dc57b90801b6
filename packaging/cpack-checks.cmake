# Read by cpack before it builds a package. A Debian package installs under /usr, and the
# program holds paths of the prefix it was configured with: refuse any other prefix rather
# than build a package whose window cannot find its files.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages install under /usr, and this build folder was "
    "configured for ${CPACK_PACKAGING_INSTALL_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr")
endif()
