# The front end, built by Vite into VELMORA_DIST_DIR with the build settings in its environment.
set(VELMORA_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(VELMORA_DIST_DIR "${CMAKE_BINARY_DIR}/dist")
find_program(NPM_EXECUTABLE npm REQUIRED)

file(GLOB_RECURSE VELMORA_WEB_INPUTS CONFIGURE_DEPENDS
  "${VELMORA_WEB_DIR}/src/*"
  "${VELMORA_WEB_DIR}/index.html"
  "${VELMORA_WEB_DIR}/package.json"
  "${VELMORA_WEB_DIR}/package-lock.json"
  "${VELMORA_WEB_DIR}/vite.config.ts"
  "${VELMORA_WEB_DIR}/tsconfig*.json")
list(FILTER VELMORA_WEB_INPUTS EXCLUDE REGEX "\\.test\\.tsx?$")

# A change of a setting the page compiles in rebuilds the page.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/web-settings.txt"
  CONTENT "SERVICE_ORIGIN=${SERVICE_ORIGIN}\nPUBLIC_SITE_URL=${PUBLIC_SITE_URL}\n")

set(VELMORA_WEB_STAMP "${CMAKE_BINARY_DIR}/web-build.stamp")
add_custom_command(
  OUTPUT "${VELMORA_WEB_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env
    "VITE_SERVICE_ORIGIN=${SERVICE_ORIGIN}"
    "VITE_PUBLIC_SITE_URL=${PUBLIC_SITE_URL}"
    "VELMORA_DIST_DIR=${VELMORA_DIST_DIR}"
    "${NPM_EXECUTABLE}" run --silent build
  COMMAND "${CMAKE_COMMAND}" -E touch "${VELMORA_WEB_STAMP}"
  WORKING_DIRECTORY "${VELMORA_WEB_DIR}"
  DEPENDS ${VELMORA_WEB_INPUTS} "${CMAKE_BINARY_DIR}/web-settings.txt"
  COMMENT "Building the front end"
  VERBATIM)
add_custom_target(velmora_web DEPENDS "${VELMORA_WEB_STAMP}")
