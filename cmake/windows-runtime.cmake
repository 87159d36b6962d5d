# The programs' folder on Windows holds what they need beside them, so that it runs as it is on
# a machine without Qt or MinGW (and under Wine): Qt's DLLs and the plugins the programs load,
# MinGW's C++ runtime, zlib. Target `windows-runtime`, built with everything.
set(_zc_qt_bin "")
if(TARGET Qt5::Core)
  get_target_property(_zc_qtcore Qt5::Core IMPORTED_LOCATION_RELEASE)
  if(NOT _zc_qtcore)
    get_target_property(_zc_qtcore Qt5::Core LOCATION)
  endif()
  get_filename_component(_zc_qt_bin "${_zc_qtcore}" DIRECTORY)
endif()
get_filename_component(_zc_qt_prefix "${_zc_qt_bin}" DIRECTORY)

set(_zc_dlls)
foreach(m Core Gui Widgets Network WebSockets SerialPort)
  if(EXISTS ${_zc_qt_bin}/Qt5${m}.dll)
    list(APPEND _zc_dlls ${_zc_qt_bin}/Qt5${m}.dll)
  endif()
endforeach()

# MinGW's runtime: asked of the compiler, so the posix-thread variant's own files are taken.
foreach(lib libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib} OUTPUT_VARIABLE _zc_path
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_zc_path}" OR NOT EXISTS "${_zc_path}")
    find_file(_zc_path_${lib} ${lib} PATHS /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin
              NO_DEFAULT_PATH)
    set(_zc_path ${_zc_path_${lib}})
  endif()
  if(NOT EXISTS "${_zc_path}")
    message(FATAL_ERROR "windows-runtime: ${lib} not found for ${CMAKE_CXX_COMPILER}")
  endif()
  list(APPEND _zc_dlls ${_zc_path})
endforeach()

# Plugins: the Windows platform (and minimal/offscreen for consoles and tests without a
# desktop), the native style, the .ico reader for the tray icon.
set(_zc_plugins platforms/qwindows.dll platforms/qminimal.dll platforms/qoffscreen.dll
                styles/qwindowsvistastyle.dll imageformats/qico.dll)
set(_zc_outputs)
set(_zc_commands)
foreach(dll ${_zc_dlls})
  get_filename_component(_zc_name ${dll} NAME)
  list(APPEND _zc_outputs ${ZC_BIN_DIR}/${_zc_name})
  list(APPEND _zc_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} ${ZC_BIN_DIR}/${_zc_name})
endforeach()
foreach(p ${_zc_plugins})
  if(EXISTS ${_zc_qt_prefix}/plugins/${p})
    get_filename_component(_zc_dir ${p} DIRECTORY)
    list(APPEND _zc_outputs ${ZC_BIN_DIR}/${p})
    list(APPEND _zc_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${ZC_BIN_DIR}/${_zc_dir}
         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_zc_qt_prefix}/plugins/${p} ${ZC_BIN_DIR}/${p})
  endif()
endforeach()
add_custom_command(OUTPUT ${_zc_outputs} ${_zc_commands} DEPENDS ${_zc_dlls}
                   COMMENT "Putting the Qt and MinGW DLLs beside the programs")
add_custom_target(windows-runtime ALL DEPENDS ${_zc_outputs})
