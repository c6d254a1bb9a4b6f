# The embedded asset table: the host generator, the function that compiles a web build's
# output into a target, and the wiring of the table's own test.
#
# Include this from the top-level CMakeLists.txt after the test targets exist.

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH VELMORA_ASSETS_ROOT)

# A cross build cannot run a generator it compiles for the target; it names one built for the host.
set(VELMORA_HOST_GEN_ASSETS "" CACHE FILEPATH "gen_assets built for the build machine (cross builds only)")

add_executable(velmora_gen_assets "${VELMORA_ASSETS_ROOT}/tools/gen_assets.cpp")
target_compile_features(velmora_gen_assets PRIVATE cxx_std_20)
target_include_directories(velmora_gen_assets PRIVATE "${VELMORA_ASSETS_ROOT}/shell/include" "${VELMORA_ASSETS_ROOT}/shell/src")
target_link_libraries(velmora_gen_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
if(TARGET velmora_warnings)
  target_link_libraries(velmora_gen_assets PRIVATE velmora_warnings)
endif()

if(CMAKE_CROSSCOMPILING)
  if(NOT VELMORA_HOST_GEN_ASSETS)
    message(FATAL_ERROR "cross build: set VELMORA_HOST_GEN_ASSETS to a gen_assets built for this machine")
  endif()
  set(VELMORA_GEN_ASSETS_COMMAND "${VELMORA_HOST_GEN_ASSETS}")
else()
  set(VELMORA_GEN_ASSETS_COMMAND velmora_gen_assets)
endif()

# The rule for a generated file exists only in the directory that declared it, while the test
# targets live in tests/: a custom target here builds the file, and the consumer waits for it.
function(_velmora_attach_generated target file mode)
  get_filename_component(stem "${file}" NAME_WE)
  add_custom_target(${target}_${stem} DEPENDS "${file}")
  add_dependencies(${target} ${target}_${stem})
  target_sources(${target} PRIVATE "${file}")
  if(mode STREQUAL "COMPILE")
    set_source_files_properties("${file}" TARGET_DIRECTORY ${target} PROPERTIES
      GENERATED TRUE
      INCLUDE_DIRECTORIES "${VELMORA_ASSETS_ROOT}/shell/include;${VELMORA_ASSETS_ROOT}/shell/src")
  else()
    set_source_files_properties("${file}" TARGET_DIRECTORY ${target} PROPERTIES GENERATED TRUE HEADER_FILE_ONLY TRUE)
  endif()
endfunction()

# velmora_embed_assets(TARGET <tgt> DIST_DIR <dir> [DEPENDS <file...>]
#                      [ICON <32x32.rgba>] [NAMESPACE <ns>] [OUTPUT <file.cpp>])
#
# Compiles every file under DIST_DIR into <tgt>. DEPENDS names the files whose change must
# regenerate the table, normally the stamp file the web build writes last: the folder's files
# are not known when CMake configures, and a target name alone orders the build without
# re-running the generator.
function(velmora_embed_assets)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;DIST_DIR;ICON;NAMESPACE;OUTPUT" "DEPENDS")
  if(NOT ARG_TARGET OR NOT ARG_DIST_DIR)
    message(FATAL_ERROR "velmora_embed_assets: TARGET and DIST_DIR are required")
  endif()
  if(NOT ARG_ICON)
    set(ARG_ICON "${VELMORA_ASSETS_ROOT}/config/icons/32x32.rgba")
  endif()
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
  endif()
  set(namespace_args "")
  if(ARG_NAMESPACE)
    set(namespace_args --namespace "${ARG_NAMESPACE}")
  endif()

  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND ${VELMORA_GEN_ASSETS_COMMAND} ${namespace_args} "${ARG_DIST_DIR}" "${ARG_OUTPUT}" "${ARG_ICON}"
    DEPENDS ${VELMORA_GEN_ASSETS_COMMAND} "${ARG_ICON}" ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIST_DIR}"
    VERBATIM)
  _velmora_attach_generated(${ARG_TARGET} "${ARG_OUTPUT}" COMPILE)
endfunction()

# The table test runs on a small fixture folder, embedded under its own namespace so that it
# can sit beside the program's real table. A second, uncompiled run checks that the output
# depends on nothing but the inputs.
if(TARGET test_embedded_assets)
  set(fixture_dist "${VELMORA_ASSETS_ROOT}/tests/native/fixtures/dist")
  file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS "${fixture_dist}/*")
  set(fixture_output "${CMAKE_BINARY_DIR}/generated/fixture_assets.cpp")
  set(fixture_again "${CMAKE_BINARY_DIR}/generated/fixture_assets_again.cpp")
  set(fixture_icon "${VELMORA_ASSETS_ROOT}/config/icons/32x32.rgba")
  velmora_embed_assets(TARGET test_embedded_assets DIST_DIR "${fixture_dist}" NAMESPACE velmora::fixture
    OUTPUT "${fixture_output}" DEPENDS ${fixture_files})
  add_custom_command(
    OUTPUT "${fixture_again}"
    COMMAND ${VELMORA_GEN_ASSETS_COMMAND} --namespace velmora::fixture "${fixture_dist}" "${fixture_again}" "${fixture_icon}"
    DEPENDS ${VELMORA_GEN_ASSETS_COMMAND} "${fixture_icon}" ${fixture_files}
    VERBATIM)
  _velmora_attach_generated(test_embedded_assets "${fixture_again}" NO_COMPILE)
  target_link_libraries(test_embedded_assets PRIVATE OpenSSL::Crypto PkgConfig::BROTLI)
  target_compile_definitions(test_embedded_assets PRIVATE
    "VELMORA_FIXTURE_DIST=\"${fixture_dist}\""
    "VELMORA_FIXTURE_OUTPUT=\"${fixture_output}\""
    "VELMORA_FIXTURE_AGAIN=\"${fixture_again}\""
    "VELMORA_ICON_RGBA=\"${fixture_icon}\"")
endif()
