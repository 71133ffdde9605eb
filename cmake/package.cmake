# The Debian package: cpack -G DEB in the build folder gives talven_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME talven)
set(CPACK_PACKAGE_VENDOR "TALVEN")
set(CPACK_PACKAGE_CONTACT "TALVEN developers <developers@talven.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode database application for auditing disk use on a file server")
set(CPACK_PACKAGE_DESCRIPTION "TALVEN keeps a shared list of saved directory queries; running one \
turns its listing into the paginated LAN Disk Audit Report, which can be viewed in a pager or \
printed on a CUPS queue. Many stations use the same data files at once.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps (ncurses, SQLite, the C++ run
# time, CUPS, libpq, and cairo, pango and fontconfig for NPRINT's PDF); declared here are the outside programs they start (the print system's client,
# less for viewing) and the font NPRINT draws page printers' pages in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-client, less, fonts-dejavu-core")
include(CPack)
