################################################################################
#
# ata
#
################################################################################

# The source is this tree: packaging/buildroot is a br2-external tree
# (make BR2_EXTERNAL=/path/to/ata/packaging/buildroot menuconfig).
ATA_VERSION = 0.1.0
ATA_SITE = $(BR2_EXTERNAL_ATA_PATH)/../..
ATA_SITE_METHOD = local
ATA_LICENSE = Proprietary

# The board's files only: no tests, benchmarks or simulator; the init files come from here.
ATA_CONF_OPTS = -DBUILD_TESTING=OFF -DATA_BENCH=OFF -DATA_SIM=OFF \
	-DATA_INSTALL_INIT_SCRIPT=OFF -DATA_INSTALL_SYSTEMD_UNIT=OFF

define ATA_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(ATA_PKGDIR)/S60ata $(TARGET_DIR)/etc/init.d/S60ata
endef

define ATA_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/packaging/ata.service \
		$(TARGET_DIR)/usr/lib/systemd/system/ata.service
endef

$(eval $(cmake-package))
