# The Windows package, made by `cpack` in a Windows build folder (scripts/windows.sh): a zip and an
# installer of the same files. No tool finds a cross-built program's DLLs, so the list is kept here:
# exactly what stb-downloader.exe and the Qt plugins it loads import, besides Windows' own.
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
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/README.txt
    ${CMAKE_CURRENT_BINARY_DIR}/LICENSES.txt
    ${CMAKE_CURRENT_BINARY_DIR}/LGPL-3.txt
    ${CMAKE_CURRENT_BINARY_DIR}/GPL-3.txt
    DESTINATION .)

set(CPACK_GENERATOR ZIP NSIS)
# The installer's script lines below hold quotes and blanks that must reach it as written.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME stb-downloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR NuvarLex)
set(CPACK_PACKAGE_FILE_NAME stb-downloader-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade the firmware of a set-top box over a serial cable")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "NuvarLex STB Serial DownLoader")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "NuvarLex stb-downloader")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSES.txt)

# The installer: for every account of the machine, into Program Files, with a Start menu entry
# and an uninstaller.
set(icon ${PROJECT_SOURCE_DIR}/data/icons/stb-downloader.ico)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MUI_ICON ${icon})
set(CPACK_NSIS_MUI_UNIICON ${icon})
set(CPACK_NSIS_INSTALLED_ICON_NAME stb-downloader.exe)
set(CPACK_NSIS_DISPLAY_NAME "NuvarLex STB Serial DownLoader ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "NuvarLex STB Serial DownLoader")
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# The Start menu entry starts the tool in the account's own folder, as the Linux menu does; the
# tool reads the upgrade package from the folder it starts in.
set(CPACK_NSIS_CREATE_ICONS_EXTRA [=[
  StrCpy $OUTDIR "%USERPROFILE%"
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\STB Serial DownLoader.lnk" "$INSTDIR\stb-downloader.exe" "" "$INSTDIR\stb-downloader.exe" 0
  SetOutPath "$INSTDIR"
]=])
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  Delete "$SMPROGRAMS\$MUI_TEMP\STB Serial DownLoader.lnk"
]=])
# The administrator's settings folder, %PROGRAMDATA%\NuvarLex. Any account may create folders in
# %PROGRAMDATA%, and the tool ignores a system-wide file that accounts other than administrators
# can change: so the folder is made the administrators' own, readable by everyone, also when an
# account made it first. Its files keep their contents. The uninstaller leaves it: it holds the
# administrator's settings.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  SetShellVarContext all
  ; A link someone put in its place goes, so that the rules below never land elsewhere; a folder
  ; with files in it stays.
  RMDir "$APPDATA\NuvarLex"
  CreateDirectory "$APPDATA\NuvarLex"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\NuvarLex" /setowner *S-1-5-32-544 /T /C /L /Q'
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\NuvarLex" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q'
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\NuvarLex\*" /reset /T /C /L /Q'
]=])

include(CPack)
