SUMMARY = "Line-control daemon of an FXO voice gateway"
DESCRIPTION = "Watches the gateway's analogue lines through their voice DSPs and talks to \
the VoIP agent; with ata-cfg, ata-dialplan and ata-cidgen."
SECTION = "net"
LICENSE = "CLOSED"

# The source is this tree (the layer is its packaging/yocto directory).
inherit externalsrc
EXTERNALSRC ?= "${@os.path.abspath(os.path.join(d.getVar('THISDIR'), '../../../..'))}"
EXTERNALSRC_BUILD ?= "${WORKDIR}/build"

inherit cmake systemd update-rc.d

# The board's files only: no tests, benchmarks or simulator. The unit goes where systemd.bbclass
# looks for it; the init script to ${sysconfdir}/init.d/ata.
EXTRA_OECMAKE = "-DBUILD_TESTING=OFF -DATA_BENCH=OFF -DATA_SIM=OFF \
                 -DATA_SYSTEMD_UNITDIR=${systemd_system_unitdir}"

SYSTEMD_SERVICE:${PN} = "ata.service"
# Installing does not start the daemon: the image's maker enables it.
SYSTEMD_AUTO_ENABLE:${PN} = "disable"
INITSCRIPT_NAME = "ata"
INITSCRIPT_PARAMS = "defaults 90 10"

FILES:${PN} += "${datadir}/bash-completion"
