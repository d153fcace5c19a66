# Assembles the complete application bundle in the build folder:
#   Ovra 官方插件助手.app/Contents/{Info.plist, MacOS/OvraAssistant,
#     Resources/<branch>/{config.json, bundled-release.json, plugin.ccx},
#     Resources/{ovra-brand.png, ovra-support-wechat.png, ovra-sans-regular.otf, ovra-sans-bold.otf},
#     _CodeSignature/CodeResources}
# The shipped releases are signed with OVRA_PUBLISHER_KEY, or with a development key made in the build folder.

set(OVRA_PUBLISHER_KEY "" CACHE FILEPATH
    "Publisher's private key (PEM) that signs the shipped plug-in releases; empty: a development key pair is made in the build folder")
set(OVRA_MODERN_PLUGIN_VERSION "2.3.0" CACHE STRING "Version of the shipped modern plug-in")
set(OVRA_COMPAT_PLUGIN_VERSION "1.6.0" CACHE STRING "Version of the shipped compatibility panel")

set(OVRA_BUNDLE "${PROJECT_BINARY_DIR}/Ovra 官方插件助手.app")
set(branch_output "${PROJECT_BINARY_DIR}/branches")

if(OVRA_PUBLISHER_KEY)
  set(publisher_key "${OVRA_PUBLISHER_KEY}")
else()
  set(publisher_key "${PROJECT_BINARY_DIR}/publisher/development-private.pem")
  add_custom_command(
    OUTPUT "${publisher_key}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/publisher"
    COMMAND ovra-publish keygen "${publisher_key}" "${PROJECT_BINARY_DIR}/publisher/development-public.txt"
    COMMENT "Making a development publisher key pair"
    VERBATIM)
endif()

# ovra_branch_resources(<branch> <plugin id> <version> <min Photoshop>)
function(ovra_branch_resources branch plugin_id version min_photoshop)
  set(source "${PROJECT_SOURCE_DIR}/resources/plugins/${branch}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${source}/*")
  set(output "${branch_output}/${branch}")
  add_custom_command(
    OUTPUT "${output}/config.json" "${output}/bundled-release.json" "${output}/plugin.ccx"
    COMMAND ${CMAKE_COMMAND}
      -DPUBLISH=$<TARGET_FILE:ovra-publish> -DPRIVATE_KEY=${publisher_key} -DBRANCH=${branch}
      -DPLUGIN_ID=${plugin_id} -DVERSION=${version} -DMIN_PHOTOSHOP=${min_photoshop} -DMIN_HELPER=2.0.0
      -DHELPER_VERSION=${OVRA_ASSISTANT_VERSION} -DSOURCE=${source} -DWORK=${branch_output}/${branch}-work
      -DOUTPUT=${output} -DSERVICE_ORIGIN=${OVRA_SERVICE_ORIGIN}
      -P "${PROJECT_SOURCE_DIR}/cmake/BranchResources.cmake"
    DEPENDS ovra-publish "${publisher_key}" ${sources} "${PROJECT_SOURCE_DIR}/cmake/BranchResources.cmake"
    COMMENT "Packaging and signing the shipped ${branch} plug-in"
    VERBATIM)
endfunction()

ovra_branch_resources(modern local.ovra.generator.uxp ${OVRA_MODERN_PLUGIN_VERSION} 24.4.0)
ovra_branch_resources(compatibility local.ovra.compat.panel ${OVRA_COMPAT_PLUGIN_VERSION} 19.0.0)

configure_file("${PROJECT_SOURCE_DIR}/resources/Info.plist.in" "${PROJECT_BINARY_DIR}/Info.plist" @ONLY)

set(pictures "${PROJECT_BINARY_DIR}/pictures")
add_custom_command(
  OUTPUT "${pictures}/ovra-brand.png" "${pictures}/ovra-support-wechat.png"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${pictures}"
  COMMAND ovra-brand-pictures "${pictures}" "${OVRA_WEB_ORIGIN}"
  DEPENDS ovra-brand-pictures
  COMMENT "Drawing the brand mark and the support QR code"
  VERBATIM)
# The window's tests and screenshots show the same pictures.
add_custom_target(brand_pictures DEPENDS "${pictures}/ovra-brand.png" "${pictures}/ovra-support-wechat.png")

# The window's font: the glyphs its own texts need, cut from the system's Noto Sans CJK SC.
find_program(OVRA_FONT_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
execute_process(COMMAND "${OVRA_FONT_PYTHON}" -c "import fontTools" RESULT_VARIABLE no_font_tools OUTPUT_QUIET ERROR_QUIET)
if(no_font_tools)
  message(FATAL_ERROR "The window's font is cut with fontTools: install python3-fonttools (scripts/install-deps)")
endif()
file(GLOB_RECURSE window_texts CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/main/*.cpp" "${PROJECT_SOURCE_DIR}/main/*.hpp")
set(fonts "${PROJECT_BINARY_DIR}/fonts")
set(font_files)
foreach(style Regular Bold)
  execute_process(COMMAND fc-match -f "%{file}" "Noto Sans CJK SC:style=${style}"
                  OUTPUT_VARIABLE collection RESULT_VARIABLE no_match)
  if(no_match OR NOT collection MATCHES "NotoSansCJK")
    message(FATAL_ERROR "Noto Sans CJK SC ${style} is not installed (fonts-noto-cjk, scripts/install-deps)")
  endif()
  string(TOLOWER "${fonts}/ovra-sans-${style}.otf" font)
  add_custom_command(
    OUTPUT "${font}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${fonts}"
    COMMAND "${OVRA_FONT_PYTHON}" "${PROJECT_SOURCE_DIR}/cmake/SubsetFont.py" "${collection}" "Noto Sans CJK SC"
            "${font}" "Ovra Sans" ${style} ${window_texts}
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/SubsetFont.py" ${window_texts}
    COMMENT "Cutting the window's ${style} font out of ${collection}"
    VERBATIM)
  list(APPEND font_files "${font}")
endforeach()
add_custom_target(window_fonts DEPENDS ${font_files})

set(bundle_stamp "${PROJECT_BINARY_DIR}/assistant-bundle.stamp")
set(resources "${OVRA_BUNDLE}/Contents/Resources")
add_custom_command(
  OUTPUT "${bundle_stamp}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${OVRA_BUNDLE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${OVRA_BUNDLE}/Contents/MacOS" "${resources}/modern" "${resources}/compatibility"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_BINARY_DIR}/Info.plist" "${OVRA_BUNDLE}/Contents/Info.plist"
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OvraAssistant> "${OVRA_BUNDLE}/Contents/MacOS/OvraAssistant"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${branch_output}/modern" "${resources}/modern"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${branch_output}/compatibility" "${resources}/compatibility"
  COMMAND ${CMAKE_COMMAND} -E copy "${pictures}/ovra-brand.png" "${pictures}/ovra-support-wechat.png" ${font_files}
          "${resources}"
  COMMAND $<TARGET_FILE:ovra-codesign> --sign - --deep "${OVRA_BUNDLE}"
  COMMAND ${CMAKE_COMMAND} -E touch "${bundle_stamp}"
  DEPENDS OvraAssistant ovra-codesign "${PROJECT_BINARY_DIR}/Info.plist"
    "${branch_output}/modern/plugin.ccx" "${branch_output}/compatibility/plugin.ccx"
    "${pictures}/ovra-brand.png" "${pictures}/ovra-support-wechat.png" ${font_files}
  COMMENT "Assembling and sealing ${OVRA_BUNDLE}"
  VERBATIM)
add_custom_target(assistant_bundle ALL DEPENDS "${bundle_stamp}")
