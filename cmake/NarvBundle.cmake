# OpenFX bundle layout:
#   <dir>/NAME.ofx.bundle/Contents/<arch>/NAME.ofx
#   <dir>/NAME.ofx.bundle/Contents/Resources/...
if(APPLE)
  set(NARV_BUNDLE_ARCH "MacOS" CACHE STRING "Binary folder inside Contents/")
else()
  set(NARV_BUNDLE_ARCH "Linux-x86-64" CACHE STRING "Binary folder inside Contents/")
endif()
set(NARV_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundles" CACHE PATH "Where the product bundles are assembled")

# narv_add_bundle(<target> <NAME> [TEST] sources...)
# TEST bundles go under ${CMAKE_BINARY_DIR}/test-bundles and are never installed.
function(narv_add_bundle target name)
  set(opts TEST)
  cmake_parse_arguments(NB "${opts}" "" "" ${ARGN})
  add_library(${target} MODULE ${NB_UNPARSED_ARGUMENTS})
  if(NB_TEST)
    set(root "${CMAKE_BINARY_DIR}/test-bundles")
  else()
    set(root "${NARV_BUNDLE_DIR}")
    set_property(GLOBAL APPEND PROPERTY NARV_BUNDLE_TARGETS ${target})
    install(DIRECTORY "${root}/${name}.ofx.bundle" DESTINATION "." USE_SOURCE_PERMISSIONS)
  endif()
  set(contents "${root}/${name}.ofx.bundle/Contents")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".ofx"
    OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${contents}/${NARV_BUNDLE_ARCH}")
  set_property(TARGET ${target} PROPERTY NARV_BUNDLE_CONTENTS "${contents}")
  target_link_libraries(${target} PRIVATE narv_ofx_api)
  if(NOT APPLE AND NOT NARV_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# narv_bundle_resources(<target> <subfolder> files...)
# Copies files into Contents/Resources/<subfolder> when the target is built.
function(narv_bundle_resources target sub)
  get_property(contents TARGET ${target} PROPERTY NARV_BUNDLE_CONTENTS)
  set(dest "${contents}/Resources/${sub}")
  foreach(f ${ARGN})
    get_filename_component(fname "${f}" NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dest}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${f}" "${dest}/${fname}")
  endforeach()
endfunction()
