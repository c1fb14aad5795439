// kestrova-vpn-client: the desktop client.
#include "app/startup.h"

int main(int argc, char** argv) {
    return ksv::run_client(argc, argv);
}
