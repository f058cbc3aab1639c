# The web console: npm packages from the lock file, the Vite build into the
# build tree, a check of the result, and the output embedded into <target>
# as the tree <symbol>. With -DVOSTREL_WEBUI=OFF the placeholder page in
# webui/fallback is embedded instead. The release signing key (see
# release_key.cmake) and the release host are built into the console, whose
# node installers embed them.
option(VOSTREL_WEBUI "Build the web console with npm and Vite" ON)
include(${CMAKE_CURRENT_LIST_DIR}/release_key.cmake)
set(VOSTREL_WEBUI_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(vostrel_webui target symbol)
  set(root ${VOSTREL_WEBUI_ROOT})
  set(src ${root}/webui)
  if(NOT VOSTREL_WEBUI)
    message(STATUS "console: placeholder page (VOSTREL_WEBUI=OFF)")
    vostrel_embed(${target} ${symbol} ${src}/fallback)
    return()
  endif()
  find_program(VOSTREL_NODE node)
  find_program(VOSTREL_NPM npm)
  if(NOT VOSTREL_NODE OR NOT VOSTREL_NPM)
    message(FATAL_ERROR "console: node and npm are needed (scripts/bootstrap installs them), or configure with -DVOSTREL_WEBUI=OFF")
  endif()
  execute_process(COMMAND ${VOSTREL_NODE} --version OUTPUT_VARIABLE _nv OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" _nv "${_nv}")
  if(_nv VERSION_LESS 20.19)
    message(FATAL_ERROR "console: the build tools need Node.js 20.19 or newer, found ${_nv}")
  endif()

  set(work ${PROJECT_BINARY_DIR}/webui)
  set(out ${work}/dist)
  set(deps_stamp ${work}/deps.stamp)
  set(gen ${PROJECT_BINARY_DIR}/gen/embed_${symbol}.cpp)
  # Rewritten only when a value changes, so a new key rebuilds the console.
  set(release_stamp ${work}/release.txt)
  file(CONFIGURE OUTPUT ${release_stamp} CONTENT "${VOSTREL_RELEASE_PUBKEY_VALUE}\n${VOSTREL_DEFAULT_RELEASE_BASE}\n")
  if(VOSTREL_RELEASE_PUBKEY_VALUE STREQUAL "")
    message(STATUS "console: no release signing key (VOSTREL_RELEASE_PUBKEY): its node installers refuse to install")
  endif()

  add_custom_command(
    OUTPUT ${deps_stamp}
    COMMAND bash ${src}/scripts/ensure-deps.sh
    COMMAND ${CMAKE_COMMAND} -E touch ${deps_stamp}
    DEPENDS ${src}/package.json ${src}/package-lock.json ${src}/scripts/ensure-deps.sh
    WORKING_DIRECTORY ${src}
    COMMENT "console: npm packages"
    VERBATIM)

  # The challenge solver is the file store's (the landing page inlines it).
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${src}/src/* ${src}/public/* ${root}/src/filestore/browser/*)
  add_custom_command(
    OUTPUT ${gen} ${out}/index.html ${work}/manifest.json
    COMMAND ${CMAKE_COMMAND} -E env VITE_RELEASE_PUBKEY=${VOSTREL_RELEASE_PUBKEY_VALUE}
            VITE_RELEASE_BASE=${VOSTREL_DEFAULT_RELEASE_BASE} ${VOSTREL_NODE} ${src}/scripts/build.mjs ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${out} -DSYMBOL=${symbol} -DOUT=${gen} -P ${root}/cmake/embed_tree.cmake
    DEPENDS ${deps_stamp} ${_sources} ${src}/index.html ${src}/vite.config.ts ${src}/tsconfig.json
            ${src}/scripts/build.mjs ${src}/scripts/check-dist.mjs ${root}/cmake/embed_tree.cmake ${release_stamp}
    WORKING_DIRECTORY ${src}
    COMMENT "console: Vite build and layout check"
    VERBATIM)
  add_custom_target(${symbol}_console DEPENDS ${gen})
  target_sources(${target} PRIVATE ${gen})
  add_dependencies(${target} ${symbol}_console)
  set_property(GLOBAL PROPERTY VOSTREL_WEBUI_OUT ${out})
  set_property(GLOBAL PROPERTY VOSTREL_WEBUI_DEPS_STAMP ${deps_stamp})
endfunction()
