# What `cmake --install` puts under the prefix, by component:
#   runtime      the library and its soname link: all a device image needs
#   development  the header, the linker name, pkg-config file and CMake package
#   simulation   the simulated platform services (and the station tool), for hosts only;
#                on the device the platform's own libraries take their place
#   agent        facdata-agent, the program a station reaches on the device; it runs on
#                the device's platform services, or on a host on the simulated ones
#   ledger       the station's ledger module (its SQLite and PostgreSQL backends), which
#                facdata loads from ${libdir}/facdata when it opens a ledger; hosts only
# `cmake --install <build> --component runtime` installs one of them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Where the installed library looks for the platform libraries, beyond the system
# path. "$ORIGIN" (its own directory) serves prefixes outside the system path, where
# the simulation is installed beside it; on the device the platform libraries sit in
# the system path and the entry is never needed. Set it empty for a device image that
# must carry no run path.
set(ZUV_INSTALL_RPATH "$ORIGIN" CACHE STRING "Run path of the installed libraries")

set(ZUV_PACKAGE zuvevuzevirerer_shared)
set(ZUV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${ZUV_PACKAGE})

# The project's programs and libraries are installed as files, and the installed copy's
# run path is set by zuv_install_binary, not by install(TARGETS): to edit the installed
# copy's run path in place CMake links the build tree's file with room to spare, its run
# path ending in an empty entry ("$ORIGIN/platform:", or ":::::::" where it needs none),
# and the loader reads an empty entry as the current directory: a build-tree program
# started in a folder holding a libcrypto.so.3 loaded that copy. The build tree keeps the
# run path CMake links it with (relative to $ORIGIN, see CMakeLists.txt), as the test
# programs have it; tests/abi/run_paths_test.cpp holds every built file to that.
#
# zuv_install_binary(<target> <destination> <component> <run path>) installs the target's
# file (a library's soname link with it) and sets the installed copy's run path, or
# removes it where <run path> is empty; a file built with no run path needs none and is
# left so. The new run path is written over the old one, so it must be no longer. The
# defaults fit: "$ORIGIN" over the shortest of the build tree's ("$ORIGIN", the services'),
# and the programs' "$ORIGIN/../lib..." over theirs, which name two folders. Any other
# ZUV_INSTALL_RPATH longer than "$ORIGIN" puts a first entry of its length in the build
# tree's run path, one that names the file's own folder ("$ORIGIN/./.").
function(zuv_install_binary target destination component rpath)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  else()
    install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  endif()
  get_target_property(soversion ${target} SOVERSION)
  if(type STREQUAL "SHARED_LIBRARY" AND soversion)
    install(FILES $<TARGET_SONAME_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  endif()

  string(REPLACE ";" ":" rpath "${rpath}")
  string(LENGTH "${rpath}" length)
  if(length GREATER 7 AND NOT ZUV_INSTALL_RPATH STREQUAL "$ORIGIN")
    set(padding "$ORIGIN")
    string(LENGTH "${padding}" padded)
    while(padded LESS length)
      string(APPEND padding "/.")
      math(EXPR padded "${padded} + 2")
    endwhile()
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "${padding}")
  endif()

  if(IS_ABSOLUTE "${destination}")
    set(file "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  endif()
  if(rpath STREQUAL "")
    set(edit "file(RPATH_REMOVE FILE \"${file}\")")
  else()
    string(REPLACE "$" "\\$" escaped "${rpath}")
    set(edit "file(RPATH_SET FILE \"${file}\" NEW_RPATH \"${escaped}\")")
  endif()
  install(CODE "
    unset(zuv_runpath)
    unset(zuv_rpath)
    file(READ_ELF \"${file}\" RUNPATH zuv_runpath RPATH zuv_rpath)
    if(DEFINED zuv_runpath OR DEFINED zuv_rpath)
      ${edit}
    endif()
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"${file}\")
    endif()" COMPONENT ${component})
endfunction()

# The library and its soname link; its linker name is the development component's.
zuv_install_binary(${ZUV_PACKAGE} ${CMAKE_INSTALL_LIBDIR} runtime "${ZUV_INSTALL_RPATH}")
install(FILES $<TARGET_LINKER_FILE:${ZUV_PACKAGE}> DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/${ZUV_PACKAGE}.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The platform services are the library's own shared dependencies built here, and
# what those depend on in turn (the simulation core); an interface target such as
# zuv_platform is looked through.
function(zuv_shared_dependencies target out)
  set(found ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS deps)
    if(TARGET ${dep} AND NOT dep IN_LIST found)
      get_target_property(type ${dep} TYPE)
      get_target_property(imported ${dep} IMPORTED)
      if(type STREQUAL "SHARED_LIBRARY" AND NOT imported)
        list(APPEND found ${dep})
        zuv_shared_dependencies(${dep} found)
      elseif(type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
        zuv_shared_dependencies(${dep} found)
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Installs programs and libraries into an install component, with a run path that finds
# the installed libraries: zuv_install_component(<component> <target>...).
file(RELATIVE_PATH ZUV_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
function(zuv_install_component component)
  # No linker names: programs link the library alone, and the linker finds these
  # through its run-time dependencies by soname.
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(destination ${CMAKE_INSTALL_BINDIR})
    else()
      set(destination ${CMAKE_INSTALL_LIBDIR})
    endif()
    if(type STREQUAL "EXECUTABLE" AND ZUV_INSTALL_RPATH STREQUAL "$ORIGIN")
      zuv_install_binary(${target} ${destination} ${component} "$ORIGIN/${ZUV_BIN_TO_LIB}")
    else()
      zuv_install_binary(${target} ${destination} ${component} "${ZUV_INSTALL_RPATH}")
    endif()
  endforeach()
endfunction()

# Host-only programs and libraries join the simulation component; a factory tool with
# zuv_install_simulation(<target>) after this file is included.
function(zuv_install_simulation)
  zuv_install_component(simulation ${ARGN})
endfunction()

set(ZUV_SIMULATION_LIBS "")
zuv_shared_dependencies(${ZUV_PACKAGE} ZUV_SIMULATION_LIBS)
zuv_install_simulation(${ZUV_SIMULATION_LIBS})

# pkg-config: plain paths under the prefix the file is installed for, so that the flags
# name plain folders and pkg-config leaves out the system's own (-I/usr/include). The
# prefix is written when the file is installed, so `cmake --install --prefix` anywhere
# gives a working file too; the rest when the build is configured.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZUV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZUV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(ZUV_PC_PREFIX "@ZUV_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/${ZUV_PACKAGE}.pc.in ${ZUV_PACKAGE}.pc.in @ONLY)
set(ZUV_PC_FILE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${ZUV_PACKAGE}.pc)
install(CODE "
  set(ZUV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}.pc.in\" \"${ZUV_PC_FILE}\" @ONLY)"
  COMPONENT development)
install(FILES ${ZUV_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# CMake package: find_package(zuvevuzevirerer_shared) gives the imported target
# zuvevuzevirerer_shared::zuvevuzevirerer_shared. Written out rather than exported: the
# platform libraries are private run-time dependencies that the loader resolves, and
# an exported target set would demand imported targets for them, which a package
# installed without the simulation could not provide.
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/${ZUV_PACKAGE}-config.cmake.in
  ${ZUV_PACKAGE}-config.cmake.gen INSTALL_DESTINATION ${ZUV_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}-config.cmake
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}-config.cmake.gen)
write_basic_package_version_file(${ZUV_PACKAGE}-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}-config-version.cmake
  DESTINATION ${ZUV_CMAKE_DIR} COMPONENT development)
