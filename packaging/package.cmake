# The Debian package: `scripts/package`, or `cpack` in the build folder. Its version is the
# project's, its dependencies are read off the binaries by dpkg-shlibdeps.
include(${CMAKE_CURRENT_LIST_DIR}/product.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZC_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZorviCam")
set(CPACK_PACKAGE_CONTACT "${ZC_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZC_PACKAGE_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
  "zorvicam-bridge is a small tray program that finds the ZorviCam camera\n"
  "board (a Kendryte K210 running MaixPy behind a CH340 USB serial\n"
  "converter), drives it over the firmware's debug protocol and serves the\n"
  "browser-based programming environment on ws://localhost:9988/stream:\n"
  "board status, camera frames and commands.\n"
  "\n"
  "burnlet writes firmware images and .kfpkg packages into the SPI flash of\n"
  "K210 boards over their USB serial adapter, or runs a program from SRAM.\n"
  "\n"
  "A udev rule gives the logged-in user access to the boards' CH340 and\n"
  "FT2232 adapters.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first package of each version; the changelog names the same revision.
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZC_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "Open viewer" hands the page to xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
