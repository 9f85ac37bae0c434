# utf8proc, for the Unicode character classes that decide which characters a message
# shows as they are (quote() in src/options.cpp). Defines the target utf8proc::utf8proc.
#
# Two ways to get it:
# - the installed library (Debian: libutf8proc-dev), found through pkg-config or on
#   the usual paths and CMAKE_PREFIX_PATH;
# - TAVROKEEP_UTF8PROC_SOURCE, a folder with utf8proc's own sources (utf8proc.c,
#   utf8proc_data.c, utf8proc.h; Debian's source package unpacked will do), compiled
#   into the program. That suits builds without an installed library, such as a
#   cross build for Windows: it is a few C files without dependencies.
include_guard(GLOBAL)

set(TAVROKEEP_UTF8PROC_SOURCE "" CACHE PATH
    "Folder of utf8proc's sources to compile in instead of using an installed library")

if(TAVROKEEP_UTF8PROC_SOURCE)
  if(NOT EXISTS ${TAVROKEEP_UTF8PROC_SOURCE}/utf8proc.c)
    message(FATAL_ERROR "TAVROKEEP_UTF8PROC_SOURCE=${TAVROKEEP_UTF8PROC_SOURCE} holds no utf8proc.c")
  endif()
  enable_language(C)
  # utf8proc.c includes utf8proc_data.c itself.
  add_library(tavrokeep_utf8proc STATIC ${TAVROKEEP_UTF8PROC_SOURCE}/utf8proc.c)
  target_include_directories(tavrokeep_utf8proc SYSTEM PUBLIC ${TAVROKEEP_UTF8PROC_SOURCE})
  # Without it the header declares the functions as imported from a DLL on Windows.
  target_compile_definitions(tavrokeep_utf8proc PUBLIC UTF8PROC_STATIC)
  add_library(utf8proc::utf8proc ALIAS tavrokeep_utf8proc)
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_UTF8PROC QUIET libutf8proc)
endif()
find_path(UTF8PROC_INCLUDE_DIR utf8proc.h HINTS ${PC_UTF8PROC_INCLUDE_DIRS})
find_library(UTF8PROC_LIBRARY NAMES utf8proc utf8proc_static HINTS ${PC_UTF8PROC_LIBRARY_DIRS})
if(NOT UTF8PROC_INCLUDE_DIR OR NOT UTF8PROC_LIBRARY)
  message(FATAL_ERROR "utf8proc not found: install it (Debian: libutf8proc-dev, as scripts/setup "
                      "does), point CMAKE_PREFIX_PATH at it, or set TAVROKEEP_UTF8PROC_SOURCE to "
                      "a folder of its sources")
endif()
add_library(utf8proc::utf8proc UNKNOWN IMPORTED)
set_target_properties(utf8proc::utf8proc PROPERTIES
                      IMPORTED_LOCATION ${UTF8PROC_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${UTF8PROC_INCLUDE_DIR})
if(WIN32)
  # Only functions are used, so this is right for a static library and does no harm
  # with a DLL's import library; without it a static library would not link.
  set_property(TARGET utf8proc::utf8proc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
endif()
