# Installation and Debian packages (docs/installing.md).
#
# Two components from one set of rules:
#   device  what a gateway needs: the daemon, its tools and the service files (package "ata")
#   sim     the simulated board for a PC: ata-linesim, the stand-ins for the device's outside
#           programs and the prompt files, which a device brings itself (package "ata-sim")
#
#   cmake --install build --component device     (DESTDIR=... to stage; the prefix is /usr)
#   cpack --config build/CPackConfig.cmake       (ata_VERSION_ARCH.deb, ata-sim_...)
#
# Every path comes from GNUInstallDirs; a build system that installs the init files itself
# (Buildroot, OpenWrt) turns ATA_INSTALL_SYSTEMD_UNIT and ATA_INSTALL_INIT_SCRIPT off.

option(ATA_INSTALL_SYSTEMD_UNIT "Install the systemd unit" ON)
option(ATA_INSTALL_INIT_SCRIPT "Install the init script as SYSCONFDIR/init.d/ata" ON)
set(ATA_MAINTAINER "ata developers <ata-devel@lists.ata-gateway.org>"
    CACHE STRING "Maintainer of the packages, for their control file, changelog and copyright")

# The systemd unit directory as systemd.pc gives it, relative to the prefix where it lies
# under it (so --prefix and DESTDIR still work); otherwise lib/systemd/system.
set(ATA_SYSTEMD_UNITDIR "" CACHE STRING "Where the systemd unit goes (default: from systemd.pc)")
set(ata_unitdir "${ATA_SYSTEMD_UNITDIR}")
if(NOT ata_unitdir)
  set(ata_unitdir lib/systemd/system)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=@PREFIX@
              --define-variable=root_prefix=@PREFIX@ --define-variable=rootprefix=@PREFIX@
              --variable=systemdsystemunitdir systemd
      OUTPUT_VARIABLE ata_pc_unitdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      RESULT_VARIABLE ata_pc_rc)
    if(ata_pc_rc EQUAL 0 AND ata_pc_unitdir)
      string(REGEX REPLACE "^@PREFIX@/?" "" ata_unitdir "${ata_pc_unitdir}")
    endif()
  endif()
endif()

# The service files name the daemon where this configuration installs it.
function(ata_service_file src dst)
  file(READ ${src} text)
  string(REPLACE "/usr/sbin/ata" "${CMAKE_INSTALL_FULL_SBINDIR}/ata" text "${text}")
  file(CONFIGURE OUTPUT ${dst} CONTENT "${text}" @ONLY)
endfunction()
ata_service_file(${CMAKE_SOURCE_DIR}/packaging/ata.service ${CMAKE_BINARY_DIR}/packaging/ata.service)
ata_service_file(${CMAKE_SOURCE_DIR}/packaging/ata.init ${CMAKE_BINARY_DIR}/packaging/ata.init)

install(TARGETS ata RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT device)
foreach(tool ata-cfg ata-dialplan ata-cidgen)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT device)
  endif()
endforeach()
if(ATA_INSTALL_SYSTEMD_UNIT)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ata.service DESTINATION ${ata_unitdir}
          COMPONENT device)
endif()
if(ATA_INSTALL_INIT_SCRIPT)
  # GNUInstallDirs' rule: with the prefix /usr the configuration lives in /etc.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    set(ata_etc_rule "set(ata_etc \"${CMAKE_INSTALL_SYSCONFDIR}\")")
  else()
    set(ata_etc_rule "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(ata_etc /etc)
      else()
        set(ata_etc \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
      endif()")
  endif()
  install(CODE "
    ${ata_etc_rule}
    file(INSTALL DESTINATION \"\${ata_etc}/init.d\" TYPE PROGRAM RENAME ata
         FILES \"${CMAKE_BINARY_DIR}/packaging/ata.init\")
  " COMPONENT device)
endif()

# Documentation of each package: its docs, the copyright and the changelog.
set(ata_docdir_device ${CMAKE_INSTALL_DATAROOTDIR}/doc/ata)
set(ata_docdir_sim ${CMAKE_INSTALL_DATAROOTDIR}/doc/ata-sim)
string(TIMESTAMP ata_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(pkg ata ata-sim)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
                 ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${pkg}/changelog)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright
                 ${CMAKE_BINARY_DIR}/packaging/${pkg}/copyright @ONLY)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration-keys.md ${CMAKE_SOURCE_DIR}/docs/installing.md
              ${CMAKE_BINARY_DIR}/packaging/ata/copyright
              ${CMAKE_BINARY_DIR}/packaging/ata/changelog.gz
        DESTINATION ${ata_docdir_device} COMPONENT device)

# Shell completion for the tools a person types most.
set(ata_completions ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
foreach(tool ata-cfg ata-dialplan)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/ata.bash-completion DESTINATION ${ata_completions}
          RENAME ${tool} COMPONENT device)
endforeach()

# The simulator: ata-linesim finds the daemon, the stand-ins and the prompts from where it is.
if(TARGET ata-linesim)
  install(TARGETS ata-linesim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/ata.bash-completion DESTINATION ${ata_completions}
          RENAME ata-linesim COMPONENT sim)
endif()
foreach(tool set_gain reload_dsp)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ata-sim COMPONENT sim)
  endif()
endforeach()
if(ATA_SIM)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/au DESTINATION ${CMAKE_INSTALL_DATADIR}/ata
          COMPONENT sim)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/linesim.md ${CMAKE_SOURCE_DIR}/docs/running.md
                ${CMAKE_BINARY_DIR}/packaging/ata-sim/copyright
                ${CMAKE_BINARY_DIR}/packaging/ata-sim/changelog.gz
          DESTINATION ${ata_docdir_sim} COMPONENT sim)
endif()

# Manual pages from each program's own --help and --version, where the build can run them.
find_program(ATA_HELP2MAN help2man)
if(ATA_HELP2MAN AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
  set(ata_man_pages)
  # program, section, component, what it is
  set(ata_man_list
      "ata|8|device|line-control daemon of an FXO voice gateway"
      "ata-cfg|1|device|read and change the configuration store of ata"
      "ata-dialplan|1|device|replay keys against a line's dial plans"
      "ata-cidgen|1|device|send caller ID or the call-waiting alert on one line"
      "ata-linesim|1|sim|run ata on a simulated 8-line board"
      "set_gain|1|sim|stand-in for the device's set_gain on the simulated board"
      "reload_dsp|1|sim|stand-in for the device's reload_dsp on the simulated board")
  foreach(entry ${ata_man_list})
    string(REPLACE "|" ";" f "${entry}")
    list(GET f 0 prog)
    list(GET f 1 sec)
    list(GET f 2 comp)
    list(GET f 3 what)
    if(NOT TARGET ${prog})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${prog}.${sec})
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${ATA_HELP2MAN} --no-info --section=${sec}
              --name=${what} --output=${page} $<TARGET_FILE:${prog}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${prog}
      COMMENT "Manual page ${prog}(${sec})"
      VERBATIM)
    list(APPEND ata_man_pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${sec} COMPONENT ${comp})
  endforeach()
  add_custom_target(ata_man ALL DEPENDS ${ata_man_pages})
endif()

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
set(CPACK_PACKAGE_CONTACT "${ATA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ATA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL device)
if(ATA_SIM)
  list(APPEND CPACK_COMPONENTS_ALL sim)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ata_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot read the board's libraries on a PC: named by hand. Debian 12's
  # cross compiler makes programs that need glibc 2.34 and the GCC 12 C++ library.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
  set(ata_sim_depends "ata (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12)")
else()
  # From the binaries: the simulator's package gets the DSP library's runtime this way.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(ata_sim_depends "ata (= ${PROJECT_VERSION})")
endif()
# Descriptions: the summary line, then the body.
set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME ata)
set(CPACK_DEBIAN_DEVICE_DESCRIPTION
    "line-control daemon of an FXO voice gateway\nThe daemon that watches the gateway's analogue lines through their voice DSPs\nand talks to the VoIP agent, its configuration tools and its service files.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ata-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "${ata_sim_depends}")
set(CPACK_DEBIAN_SIM_DESCRIPTION
    "simulated gateway board for the ata daemon\nata-linesim runs the daemon on a PC against a simulated 8-line board, with\nstand-ins for the device's outside programs and a set of voice prompts.")
# The init script is a configuration file of the device: a changed copy survives an upgrade.
# The maintainer scripts tell the init system about the service and stop the daemon before a
# removal or an upgrade; installing never starts it.
set(CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
if(ATA_INSTALL_INIT_SCRIPT)
  list(APPEND CPACK_DEBIAN_DEVICE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
endif()
include(CPack)
