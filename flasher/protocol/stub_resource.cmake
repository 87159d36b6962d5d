# Embeds the packed flash-mode stub (resources/flash-stub.hex: hexadecimal text of a zlib
# stream) into zc_flasher as a generated source that defines packedStubText(). The text is
# read at configure time; editing the file re-runs the configuration.
set(ZC_STUB_TEXT_FILE ${PROJECT_SOURCE_DIR}/resources/flash-stub.hex)
set(ZC_STUB_TEXT_CPP ${CMAKE_CURRENT_BINARY_DIR}/stub_text.cpp)

set(_zc_stub_lines "")
if(EXISTS ${ZC_STUB_TEXT_FILE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZC_STUB_TEXT_FILE})
  file(READ ${ZC_STUB_TEXT_FILE} _zc_stub_text)
  string(REGEX REPLACE "[ \t\r\n]" "" _zc_stub_text "${_zc_stub_text}")
  # Only hexadecimal digits reach the source, so the text cannot break out of its literals;
  # a stray character becomes '?', which the run-time decoder rejects.
  string(REGEX REPLACE "[^0-9A-Fa-f]" "?" _zc_stub_text "${_zc_stub_text}")
  string(LENGTH "${_zc_stub_text}" _zc_len)
  # One literal per 128 digits keeps every piece far below compilers' literal limits.
  set(_zc_pos 0)
  while(_zc_pos LESS _zc_len)
    string(SUBSTRING "${_zc_stub_text}" ${_zc_pos} 128 _zc_piece)
    string(APPEND _zc_stub_lines "        \"${_zc_piece}\"\n")
    math(EXPR _zc_pos "${_zc_pos} + 128")
  endwhile()
else()
  message(STATUS "No packed flash stub at ${ZC_STUB_TEXT_FILE}: builtinStubImage() will throw")
endif()

set(_zc_stub_source "// Generated from resources/flash-stub.hex by flasher/protocol/stub_resource.cmake.\n")
string(APPEND _zc_stub_source "#include \"flasher/protocol/stubimage.h\"\n\nQByteArray packedStubText() {\n")
string(APPEND _zc_stub_source "    static const char text[] =\n${_zc_stub_lines}        \"\";\n")
string(APPEND _zc_stub_source
       "    return QByteArray::fromRawData(text, int(sizeof text - 1));\n}\n")
file(CONFIGURE OUTPUT ${ZC_STUB_TEXT_CPP} CONTENT "${_zc_stub_source}")
target_sources(zc_flasher PRIVATE ${ZC_STUB_TEXT_CPP})
