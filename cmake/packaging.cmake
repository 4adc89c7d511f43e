# Installation and Debian packages (docs/installing.md).
#
# Two components from one set of rules:
#   device  what a gateway needs: the daemon, its tools and the service files (package "ata")
#   sim     the simulated board for a PC: ata-linesim, the stand-ins for the device's outside
#           programs and the prompt files, which a device brings itself (package "ata-sim")
#
#   cmake --install build --prefix /usr --component device     (DESTDIR=... to stage)
#   cpack --config build/CPackConfig.cmake                     (ata_VERSION_ARCH.deb, ata-sim_...)

# The device's own paths: the service files name /usr/sbin/ata and the init script lives in
# /etc/init.d. With another prefix everything moves under it, /etc included.
install(TARGETS ata RUNTIME DESTINATION sbin COMPONENT device)
foreach(tool ata-cfg ata-dialplan ata-cidgen ata-ctl)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT device)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/ata.service DESTINATION lib/systemd/system
        COMPONENT device)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(ata_etc /etc)
  else()
    set(ata_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${ata_etc}/init.d\" TYPE PROGRAM RENAME ata
       FILES \"${CMAKE_SOURCE_DIR}/packaging/ata.init\")
" COMPONENT device)
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration-keys.md ${CMAKE_SOURCE_DIR}/docs/installing.md
        DESTINATION share/doc/ata COMPONENT device)

# The simulator: ata-linesim in bin finds the daemon in ../sbin, the stand-ins in
# ../lib/ata-sim and the prompts in ../share/ata/au.
if(TARGET ata-linesim)
  install(TARGETS ata-linesim RUNTIME DESTINATION bin COMPONENT sim)
endif()
foreach(tool set_gain reload_dsp)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION lib/ata-sim COMPONENT sim)
  endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/au DESTINATION share/ata COMPONENT sim)
install(FILES ${CMAKE_SOURCE_DIR}/docs/linesim.md ${CMAKE_SOURCE_DIR}/docs/running.md
        DESTINATION share/doc/ata-sim COMPONENT sim)

# ---- Debian packages ----------------------------------------------------------------------------
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(ata_deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE ata_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ata_deb_arch)
    set(ata_deb_arch amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ata)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ata maintainers <ata@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL device sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ata_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Named by hand: dpkg-shlibdeps cannot read the board's libraries on a PC. Debian 12's
# compiler makes programs that need glibc 2.34 and the GCC 12 C++ library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
# Descriptions: the summary line, then the body.
set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME ata)
set(CPACK_DEBIAN_DEVICE_DESCRIPTION
    "line-control daemon of an FXO voice gateway\nThe daemon that watches the gateway's analogue lines through their voice DSPs and\ntalks to the VoIP agent, its configuration tools and its service files.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ata-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "ata (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "simulated gateway board for the ata daemon\nata-linesim runs the daemon on a PC against a simulated 8-line board, with stand-ins\nfor the device's outside programs and a set of voice prompts.")
# The init script is a configuration file of the device: a changed copy survives an upgrade.
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
include(CPack)
