# The Debian package: cpack -G DEB in the build folder gives talven_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME talven)
set(CPACK_PACKAGE_VENDOR "TALVEN")
set(CPACK_PACKAGE_CONTACT "TALVEN developers <developers@talven.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode database application for auditing disk use on a file server")
# The long description, in lines of at most 80 characters as Debian's control files want them
# (the summary above is put before it as its first line).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "TALVEN keeps a shared list of saved directory queries; running one turns its
listing into the paginated LAN Disk Audit Report, which can be viewed in a
pager or printed on a CUPS queue. Many stations use the same data files at
once, on one host in SQLite files or across hosts on a PostgreSQL server.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps (ncurses, SQLite, the C++ run
# time, CUPS, and cairo, pango and fontconfig for NPRINT's PDF); declared here are the
# PostgreSQL client library the program loads when it first uses a server (libpq5), the
# pager BROWSE starts (less) and the font NPRINT draws page printers' pages in. NPRINT talks to
# the print system through libcups: the print commands (cups-client: lpstat to follow a job)
# are only recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, less, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-client")
include(CPack)

# What changed for the user in each release: the Debian changelog of this native package,
# compressed as Debian installs it.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(TALVEN_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${TALVEN_CHANGELOG}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_SOURCE_DIR}/cmake/changelog > ${TALVEN_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/changelog
  COMMENT "Compressing the changelog")
add_custom_target(talven_changelog ALL DEPENDS ${TALVEN_CHANGELOG})
install(FILES ${TALVEN_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
