# Builds the shipped resources of one plug-in branch (run with cmake -P):
#   config.json, plugin.ccx and a signed bundled-release.json in OUTPUT.
# Inputs: PUBLISH (the publisher tool), PRIVATE_KEY, BRANCH, PLUGIN_ID, VERSION, MIN_PHOTOSHOP, MIN_HELPER,
#         HELPER_VERSION, SOURCE (the plug-in's source folder), WORK (a scratch folder), OUTPUT,
#         SERVICE_ORIGIN.
cmake_minimum_required(VERSION 3.25)

function(publish)
  execute_process(COMMAND "${PUBLISH}" ${ARGN} OUTPUT_VARIABLE output RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ovra-publish ${ARGN} failed: ${error}")
  endif()
  set(published "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/plugin" "${OUTPUT}")
file(COPY "${SOURCE}/" DESTINATION "${WORK}/plugin" PATTERN "*.in" EXCLUDE)
set(OVRA_MODERN_PLUGIN_VERSION "${VERSION}")
set(OVRA_COMPAT_PLUGIN_VERSION "${VERSION}")
file(GLOB_RECURSE templates RELATIVE "${SOURCE}" "${SOURCE}/*.in")
foreach(template IN LISTS templates)
  string(REGEX REPLACE "\\.in$" "" target "${template}")
  configure_file("${SOURCE}/${template}" "${WORK}/plugin/${target}" @ONLY)
endforeach()

publish(package "${WORK}/plugin" "${OUTPUT}/plugin.ccx")
publish(public-key "${PRIVATE_KEY}")
string(STRIP "${published}" public_key)
publish(release "${OUTPUT}/plugin.ccx" --plugin-id "${PLUGIN_ID}" --version "${VERSION}"
        --min-photoshop "${MIN_PHOTOSHOP}" --min-helper "${MIN_HELPER}"
        --url "${SERVICE_ORIGIN}/plugin-updates/macos/${BRANCH}/${VERSION}/plugin.ccx")
file(WRITE "${WORK}/release.json" "${published}")
publish(sign "${PRIVATE_KEY}" "${WORK}/release.json")
file(WRITE "${OUTPUT}/bundled-release.json" "${published}")

string(REGEX REPLACE "^[a-z]+://" "" host "${SERVICE_ORIGIN}")
string(REGEX REPLACE "[:/].*$" "" host "${host}")
file(WRITE "${OUTPUT}/config.json" "{\n"
  "  \"platform\": \"macos\",\n"
  "  \"pluginID\": \"${PLUGIN_ID}\",\n"
  "  \"publicKey\": \"${public_key}\",\n"
  "  \"feedURL\": \"${SERVICE_ORIGIN}/plugin-updates/macos/${BRANCH}/stable.json\",\n"
  "  \"allowedHost\": \"${host}\",\n"
  "  \"helperVersion\": \"${HELPER_VERSION}\"\n"
  "}\n")
