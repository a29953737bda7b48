# Stamps the version from the VERSION file and the configure time (UTC) into the executable.
# Without a VERSION file the program reports itself as an unversioned build.
set(ZANDEL_VERSION_FILE "${PROJECT_SOURCE_DIR}/VERSION")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZANDEL_VERSION_FILE}")
if(EXISTS "${ZANDEL_VERSION_FILE}")
  file(STRINGS "${ZANDEL_VERSION_FILE}" ZANDEL_VERSION LIMIT_COUNT 1)
  string(STRIP "${ZANDEL_VERSION}" ZANDEL_VERSION)
  if(NOT ZANDEL_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "VERSION must be major.minor.build, found '${ZANDEL_VERSION}'")
  endif()
  string(TIMESTAMP ZANDEL_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
  set_source_files_properties("${PROJECT_SOURCE_DIR}/src/server/version.cpp" PROPERTIES
    COMPILE_DEFINITIONS "ZANDEL_VERSION=\"${ZANDEL_VERSION}\";ZANDEL_BUILD_TIME=\"${ZANDEL_BUILD_TIME}\"")
  message(STATUS "Zandel ${ZANDEL_VERSION}, built ${ZANDEL_BUILD_TIME}")
else()
  message(WARNING "No VERSION file: the executable reports version 0.0.0-dev")
endif()
