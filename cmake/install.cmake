# What `cmake --install` puts under the prefix, by component:
#   runtime      the library and its soname link: all a device image needs
#   development  the header, the linker name, pkg-config file and CMake package
#   simulation   the simulated platform services (and the station tool), for hosts only;
#                on the device the platform's own libraries take their place
#   agent        facdata-agent, the program a station reaches on the device; it runs on
#                the device's platform services, or on a host on the simulated ones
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

set_target_properties(${ZUV_PACKAGE} PROPERTIES INSTALL_RPATH "${ZUV_INSTALL_RPATH}")
install(TARGETS ${ZUV_PACKAGE}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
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
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND ZUV_INSTALL_RPATH STREQUAL "$ORIGIN")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${ZUV_BIN_TO_LIB}")
    else()
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${ZUV_INSTALL_RPATH}")
    endif()
  endforeach()
  # No linker names: programs link the library alone, and the linker finds these
  # through its run-time dependencies by soname.
  install(TARGETS ${ARGN}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_SKIP)
endfunction()

# Host-only programs and libraries join the simulation component; a factory tool with
# zuv_install_simulation(<target>) after this file is included.
function(zuv_install_simulation)
  zuv_install_component(simulation ${ARGN})
endfunction()

set(ZUV_SIMULATION_LIBS "")
zuv_shared_dependencies(${ZUV_PACKAGE} ZUV_SIMULATION_LIBS)
zuv_install_simulation(${ZUV_SIMULATION_LIBS})

# pkg-config: relocatable, so `cmake --install --prefix` anywhere gives a working file.
file(RELATIVE_PATH ZUV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZUV_PC_TO_PREFIX "${ZUV_PC_TO_PREFIX}")
set(ZUV_PC_PREFIX "\${pcfiledir}/${ZUV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/${ZUV_PACKAGE}.pc.in ${ZUV_PACKAGE}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ZUV_PACKAGE}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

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
