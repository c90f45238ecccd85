# The engine's two faces: libtindervox.so for native hosts, and the Python module
# tindervox/_native.abi3.so (the same functions plus PyInit__native, libpython left for the
# interpreter to provide). One file cannot serve both: the C library must load in a process without
# Python. Each face links tdv_abi whole, so that the exported functions nothing in the face calls are
# kept, and the other layers as they are; a version script exports exactly the C functions and hides
# everything else, and -Bsymbolic binds the engine's own calls to its own copy, so two faces loaded
# in one process never cross (each has its own process-wide state).

# The functions the public headers declare.
set(TDV_C_EXPORTS
  tdv_session_abi_get_version
  tdv_session_abi_is_compatible
  tdv_session_engine_create
  tdv_session_engine_destroy
  tdv_session_engine_is_live
  tdv_session_engine_register_extension
  tdv_session_create_app_mic
  tdv_session_create_extension_pipeline
  tdv_session_compile
  tdv_session_start
  tdv_session_stop
  tdv_session_destroy
  tdv_session_get_state
  tdv_session_event_poll
  tdv_session_metrics_poll
  tdv_session_extension_metrics_poll
  tdv_session_route_metrics_count
  tdv_session_route_metrics_at
  tdv_session_source_metrics_count
  tdv_session_source_metrics_at
  tdv_session_source_activity_at
  tdv_session_audio_poll
  tdv_session_audio_batch_frame
  tdv_session_audio_batch_release
  tdv_opus_encoder_create
  tdv_opus_encoder_destroy
  tdv_opus_encoder_set_bitrate
  tdv_encode_opus
  tdv_opus_max_packet_bytes
  tdv_extension_abi_get_version
  tdv_extension_abi_is_compatible
  tdv_extension_descriptor_validate)

# tdv_abi_face(<target> <map name> [extra exported symbols...])
function(tdv_abi_face target map_name)
  set(symbols ${TDV_C_EXPORTS} ${ARGN})
  list(JOIN symbols ";\n    " lines)
  set(map ${CMAKE_BINARY_DIR}/faces/${map_name}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${lines};\n  local: *;\n};\n")
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tdv_abi>")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}" "LINKER:-Bsymbolic")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# The C library: all of its code comes from tdv_abi; -z defs proves that it needs nothing the host
# must provide.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/faces/libtindervox.cpp
     CONTENT "// The C library face holds no code of its own: all of it comes from tdv_abi.\n")
add_library(tindervox SHARED ${CMAKE_BINARY_DIR}/faces/libtindervox.cpp)
# Libraries of the build it needs are found relative to the library itself, so its folder can be
# copied anywhere.
set_target_properties(tindervox PROPERTIES VERSION 1.0.0 SOVERSION 1 BUILD_RPATH_USE_ORIGIN ON)
target_link_options(tindervox PRIVATE "LINKER:-z,defs")
tdv_abi_face(tindervox libtindervox)

# The Python module, over the limited API of 3.11, laid out as the package expects.
if(TARGET _native)
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  # The embedded-interpreter tests need libpython; the module itself never links it.
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
  target_link_libraries(_native_objects PRIVATE Python3::Module)
  target_compile_definitions(_native_objects PUBLIC Py_LIMITED_API=0x030B0000)
  target_link_libraries(_native PRIVATE Python3::Module)
  # The simulated host is found where the build put it, relative to the module: a copy beside the
  # module would be a second host in the process.
  set_target_properties(_native PROPERTIES
    PREFIX ""
    OUTPUT_NAME "_native.abi3"
    SUFFIX ".so"
    BUILD_RPATH_USE_ORIGIN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python/tindervox)
  tdv_abi_face(_native native_module PyInit__native)
  configure_file(${CMAKE_SOURCE_DIR}/python/tindervox/__init__.py
                 ${CMAKE_BINARY_DIR}/python/tindervox/__init__.py COPYONLY)
endif()
