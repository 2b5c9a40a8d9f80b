// Test-only stand-in for the application executable: it does what the
// program's entry does when its first argument selects the update-helper mode.
#include "updater/update_helper.h"

int main(int argc, char** argv) { return bw::run_update_helper(argc, argv); }
