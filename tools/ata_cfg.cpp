// ata-cfg: the configuration store from the shell.
#include <cstdio>

#include "config/cfg_tool.h"

int main(int argc, char **argv) {
    return ata_cfg_main(argc, argv, stdout, stderr);
}
