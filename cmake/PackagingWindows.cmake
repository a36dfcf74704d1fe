# The Windows package, made in a Windows build folder (scripts/windows.sh): a zip by `cpack`, and
# an MSI installer of the same files by the target `msi`. No tool finds a cross-built program's
# DLLs, so the list is kept here: exactly what stb-downloader.exe and the Qt plugins it loads
# import, besides Windows' own.
set(qt_dlls Qt6Core Qt6Gui Qt6Widgets Qt6SerialPort)
set(runtime_dlls libstdc++-6 libgcc_s_seh-1 libwinpthread-1)
set(deployed)
foreach(dll ${qt_dlls})
    install(FILES ${STB_QT_WIN64}/bin/${dll}.dll DESTINATION .)
    list(APPEND deployed ${dll}.dll)
endforeach()
foreach(dll ${runtime_dlls})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}.dll
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${path}" path)
    install(FILES ${path} DESTINATION .)
    list(APPEND deployed ${dll}.dll)
endforeach()
# The records' database client: libpq and the OpenSSL it encrypts connections with, from
# scripts/libpq-win64.sh, with their licences.
if(TARGET stb_records)
    foreach(dll libpq libssl-3-x64 libcrypto-3-x64)
        install(FILES ${STB_LIBPQ_WIN64}/bin/${dll}.dll DESTINATION .)
        list(APPEND deployed ${dll}.dll)
    endforeach()
    configure_file(${STB_LIBPQ_WIN64}/licenses/PostgreSQL-COPYRIGHT.txt PostgreSQL-LICENSE.txt @ONLY
                   NEWLINE_STYLE CRLF)
    configure_file(${STB_LIBPQ_WIN64}/licenses/OpenSSL-LICENSE.txt OpenSSL-LICENSE.txt @ONLY
                   NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/PostgreSQL-LICENSE.txt
                  ${CMAKE_CURRENT_BINARY_DIR}/OpenSSL-LICENSE.txt DESTINATION .)
endif()
# The window system's plugin, and the style that draws controls as Windows does.
install(FILES ${STB_QT_WIN64}/plugins/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${STB_QT_WIN64}/plugins/styles/qwindowsvistastyle.dll DESTINATION styles)
list(APPEND deployed platforms/qwindows.dll styles/qwindowsvistastyle.dll stb-downloader.exe)
# Symbol tables are much of the libraries' size; the code stays as built.
list(TRANSFORM deployed PREPEND "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/")
# Stripping stamps the file's header with a time: one time per build, so that the zip and the
# installer carry the same bytes.
string(TIMESTAMP stamp "%s" UTC)
install(CODE "execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${stamp}
                  ${CMAKE_STRIP} --strip-all ${deployed} COMMAND_ERROR_IS_FATAL ANY)")

configure_file(${PROJECT_SOURCE_DIR}/docs/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/docs/windows/LICENSES.txt LICENSES.txt NEWLINE_STYLE CRLF)
configure_file(/usr/share/common-licenses/LGPL-3 LGPL-3.txt COPYONLY)
configure_file(/usr/share/common-licenses/GPL-3 GPL-3.txt COPYONLY)

# The manual, as a page that a Windows user opens in the browser: the manual page made into HTML.
find_program(MANDOC_EXECUTABLE mandoc REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/docs/man/stb-downloader.1.in stb-downloader.1 @ONLY)
add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/stb-downloader.html
    COMMAND ${MANDOC_EXECUTABLE} -T html -W error,stop stb-downloader.1 > stb-downloader.html
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/stb-downloader.1
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Making the manual's HTML page")
add_custom_target(manual_html ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/stb-downloader.html)

install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/README.txt
    ${CMAKE_CURRENT_BINARY_DIR}/LICENSES.txt
    ${CMAKE_CURRENT_BINARY_DIR}/LGPL-3.txt
    ${CMAKE_CURRENT_BINARY_DIR}/GPL-3.txt
    ${CMAKE_CURRENT_BINARY_DIR}/stb-downloader.html
    DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME stb-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${STB_ORGANISATION})
set(CPACK_PACKAGE_FILE_NAME stb-downloader-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade the firmware of a set-top box over a serial cable")
include(CPack)

# The installer, stb-downloader-VERSION-win64.msi, of what `cmake --install` puts in place (the
# zip's files): data/windows/stb-downloader.wxs says what it installs and where.
set(msi_stage ${CMAKE_BINARY_DIR}/msi-stage)
set(msi ${CMAKE_BINARY_DIR}/stb-downloader-${PROJECT_VERSION}-win64.msi)
add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${msi_stage}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/make-msi.sh ${msi_stage} ${PROJECT_VERSION} ${msi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
    DEPENDS stb-downloader manual_html
    COMMENT "Making the installer ${msi}"
    VERBATIM)
