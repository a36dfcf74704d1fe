# `cpack` in a build folder makes a Debian package of what `cmake --install` puts in place: the two
# programs, the menu entry, the icons and the manual pages. Tests and benchmarks have no install
# rules and stay out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stb-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${STB_ORGANISATION})
set(CPACK_PACKAGE_CONTACT "NuvarLex STB service <stb-service@nuvarlex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade the firmware of a set-top box over a serial cable")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool with which a technician upgrades the firmware of a set-top box over a serial\n"
    "cable, with the upgrade package (install.inc and rom.bin) in the folder it is started in.\n"
    "It checks the box's identity and software version against the package, streams the image\n"
    "in checksummed blocks and follows the box's reports with two progress bars and a log.\n"
    "Also holds stb-sim, which plays a box on a pseudo-terminal for trying the tool, and\n"
    "stb-dashboard, a live web view of the stations that record to one PostgreSQL database\n"
    "(its systemd unit is installed disabled).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps; the window system's plugin is loaded
# at run time, so no library names it, and Qt's GUI library only recommends it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq5: loaded where the records go to a database (records/Libpq.h), so not found by shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libpq5")

include(CPack)
