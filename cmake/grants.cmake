# The permission catalogue and the window's grants, resolved at build time into a C++ source.
# The generator shares the resolver with the shell library, so the program and the build can
# never disagree about what a grant means.

add_executable(velmora_gen_grants
  "${PROJECT_SOURCE_DIR}/tools/gen_grants.cpp"
  "${PROJECT_SOURCE_DIR}/shell/src/core/grants.cpp")
target_compile_features(velmora_gen_grants PRIVATE cxx_std_20)
target_include_directories(velmora_gen_grants PRIVATE
  "${PROJECT_SOURCE_DIR}/shell/include" "${PROJECT_SOURCE_DIR}/shell/src")
target_link_libraries(velmora_gen_grants PRIVATE nlohmann_json::nlohmann_json velmora_warnings)

set(VELMORA_PERMISSIONS_DIR "${PROJECT_SOURCE_DIR}/config/permissions")
set(VELMORA_CAPABILITY_FILE "${PROJECT_SOURCE_DIR}/config/capabilities/main.json")
file(GLOB VELMORA_PERMISSION_FILES CONFIGURE_DEPENDS "${VELMORA_PERMISSIONS_DIR}/*.json")

# For tests that run the generator themselves (on a broken capability, say).
add_library(velmora_grants_tool INTERFACE)
add_dependencies(velmora_grants_tool velmora_gen_grants)
target_compile_definitions(velmora_grants_tool INTERFACE
  "VELMORA_GEN_GRANTS_EXE=\"$<TARGET_FILE:velmora_gen_grants>\""
  "VELMORA_PERMISSIONS_DIR=\"${VELMORA_PERMISSIONS_DIR}\""
  "VELMORA_CAPABILITY_FILE=\"${VELMORA_CAPABILITY_FILE}\"")

# velmora_generate_grants(TARGET <target> SERVICE_ORIGIN <origin>)
function(velmora_generate_grants)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;SERVICE_ORIGIN" "")
  if(NOT ARG_TARGET OR NOT DEFINED ARG_SERVICE_ORIGIN)
    message(FATAL_ERROR "velmora_generate_grants needs TARGET and SERVICE_ORIGIN")
  endif()
  set(out_dir "${CMAKE_BINARY_DIR}/generated")
  set(out "${out_dir}/grants.cpp")
  # A changed origin rewrites this file, and so regenerates the grants, with any generator.
  file(CONFIGURE OUTPUT "${out_dir}/grants_service_origin.txt" CONTENT "${ARG_SERVICE_ORIGIN}\n")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND velmora_gen_grants
      --permissions "${VELMORA_PERMISSIONS_DIR}"
      --capability "${VELMORA_CAPABILITY_FILE}"
      --service-origin "${ARG_SERVICE_ORIGIN}"
      --output "${out}"
    DEPENDS velmora_gen_grants ${VELMORA_PERMISSION_FILES} "${VELMORA_CAPABILITY_FILE}"
      "${out_dir}/grants_service_origin.txt"
    COMMENT "Resolving the window grants"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${out}")
  # The table fills the core's authority, whose header is the shell's own.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${ARG_TARGET} PROPERTIES
    INCLUDE_DIRECTORIES "${PROJECT_SOURCE_DIR}/shell/include;${PROJECT_SOURCE_DIR}/shell/src")
endfunction()
