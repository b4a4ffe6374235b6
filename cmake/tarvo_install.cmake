# Install rules: the client libraries with their headers (exported as the CMake package
# `tarvo`, targets tarvo::client, tarvo::protocol, tarvo::support, and as tarvo.pc for
# pkg-config), tarvod and the tools, and the manual pages. The libraries and headers form
# the component "library", so that they can be installed without the programs.
include(CMakePackageConfigHelpers)


set(TARVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvo)

install(TARGETS support protocol client EXPORT tarvo-targets COMPONENT library
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers, and beside them the three internal headers they include by relative
# name (support/sync.h, protocol/...): installed under tarvo/, they are found from the
# including header's own folder, so only the installed include folder is needed.
file(GLOB TARVO_PUBLIC_HEADERS ${TARVO_SOURCE_DIR}/include/tarvo/*.h)
install(FILES ${TARVO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo
  COMPONENT library)
install(FILES ${TARVO_SOURCE_DIR}/src/support/sync.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo/support COMPONENT library)
install(FILES ${TARVO_SOURCE_DIR}/src/protocol/class_descriptor_format.h
              ${TARVO_SOURCE_DIR}/src/protocol/dbs_request.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo/protocol COMPONENT library)

install(EXPORT tarvo-targets NAMESPACE tarvo:: FILE tarvo-targets.cmake
  DESTINATION ${TARVO_CMAKE_DIR} COMPONENT library)
configure_package_config_file(${TARVO_SOURCE_DIR}/cmake/tarvo-config.cmake.in
  ${TARVO_BINARY_DIR}/tarvo-config.cmake INSTALL_DESTINATION ${TARVO_CMAKE_DIR})
write_basic_package_version_file(${TARVO_BINARY_DIR}/tarvo-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${TARVO_BINARY_DIR}/tarvo-config.cmake ${TARVO_BINARY_DIR}/tarvo-config-version.cmake
  DESTINATION ${TARVO_CMAKE_DIR} COMPONENT library)

# pkg-config: `pkg-config --cflags --libs tarvo`, with --static for the static libraries.
# The prefix is taken from the .pc file's own place, so the installed tree may be moved.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TARVO_PC_TO_PREFIX "${TARVO_PC_TO_PREFIX}")
configure_file(${TARVO_SOURCE_DIR}/cmake/tarvo.pc.in ${TARVO_BINARY_DIR}/tarvo.pc @ONLY)
install(FILES ${TARVO_BINARY_DIR}/tarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT library)

# The programs, each when this build has it.
foreach(program tarvod objlens bakpipe rollcheck webdrop classweave)
  if(TARGET ${program})
    if(BUILD_SHARED_LIBS)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

file(GLOB TARVO_MAN_PAGES ${TARVO_SOURCE_DIR}/docs/man/*.1)
if(TARVO_MAN_PAGES)
  install(FILES ${TARVO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endif()
