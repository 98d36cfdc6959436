# Runs at install time (see CMakeLists.txt): the links beside and to the programs, and the
# systemd unit, for the prefix of this installation. file(INSTALL) applies DESTDIR.

set(lib_dir "${CMAKE_INSTALL_PREFIX}/lib/brevant")
# Its own staging folder, so that two installations from one build folder do not collide.
string(RANDOM LENGTH 10 suffix)
set(BREVANT_STAGING_DIR "${BREVANT_STAGING_DIR}/${suffix}")

# A relative link at `link_path` (a path without DESTDIR) to the absolute path `target`.
function(brevant_install_link target link_path)
  get_filename_component(folder "${link_path}" DIRECTORY)
  get_filename_component(name "${link_path}" NAME)
  file(RELATIVE_PATH relative "${folder}" "${target}")
  set(staged "${BREVANT_STAGING_DIR}/links${folder}/${name}")
  get_filename_component(staged_folder "${staged}" DIRECTORY)
  file(MAKE_DIRECTORY "${staged_folder}")
  file(CREATE_LINK "${relative}" "${staged}" SYMBOLIC)
  file(INSTALL "${staged}" DESTINATION "${folder}")
endfunction()

brevant_install_link("${lib_dir}/brevant" "${CMAKE_INSTALL_PREFIX}/bin/brevant")
brevant_install_link("${lib_dir}/brevant-termdb" "${CMAKE_INSTALL_PREFIX}/bin/brevant-termdb")
brevant_install_link("${BREVANT_CONFIG_DIR}/brevant.ini" "${lib_dir}/brevant.ini")
brevant_install_link("${BREVANT_STATE_DIR}/data" "${lib_dir}/data")

set(BREVANT_LIB_DIR "${lib_dir}")
set(BREVANT_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/brevant")
configure_file("${BREVANT_PACKAGING_DIR}/brevant.service.in"
               "${BREVANT_STAGING_DIR}/brevant.service" @ONLY)
file(INSTALL "${BREVANT_STAGING_DIR}/brevant.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(REMOVE_RECURSE "${BREVANT_STAGING_DIR}")
