# Windows x86_64 from Debian: the mingw-w64 compilers with posix threads (Qt's threads need them),
# a Qt for Windows installed under STB_QT_WIN64 and a libpq under STB_LIBPQ_WIN64
# (scripts/windows.sh puts both there). The copy
# of this file that scripts/qt-win64.sh leaves inside a Qt prefix takes that prefix by default.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)
set(CMAKE_AR /usr/bin/${triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${triplet}-gcc-ranlib-posix CACHE FILEPATH "")

if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/lib/cmake/Qt6")
    set(STB_QT_WIN64 "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "Qt for Windows x86_64")
else()
    set(STB_QT_WIN64 /opt/qt6-win64 CACHE PATH "Qt for Windows x86_64")
endif()
# libpq for Windows, with OpenSSL, as scripts/libpq-win64.sh builds it.
set(STB_LIBPQ_WIN64 /opt/libpq-win64 CACHE PATH "libpq (with OpenSSL) for Windows x86_64")
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${STB_QT_WIN64} ${STB_LIBPQ_WIN64})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# moc, rcc and uic run on this machine: Debian's own Qt of the same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# This compiler takes moved-from std::string members in aggregates of test tables for
# uninitialised at -O2 (GCC 12 with the Windows runtime's string layout): a false alarm that would
# stop a build with warnings as errors.
set(CMAKE_CXX_FLAGS_INIT "-Wno-maybe-uninitialized")
