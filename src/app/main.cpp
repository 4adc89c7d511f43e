// The daemon's entry point.
#include "app/startup.h"

int main(int argc, char **argv) {
    return ata_main(argc, argv);
}
