/*
 * Process entry point: the whole run happens in driverMain, whose status becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return driverMain(argc, argv); }
