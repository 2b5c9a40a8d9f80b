// The program: the shell's entry, then an immediate end of the process with
// its code. Engine and background threads may still run at that moment; the
// process ends without running static destructors under them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/app_main.h"
#include "shell/headless_shell.h"
#include "shell/program_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int code = bw::app_main(args, bw::program_shell_options(), bw::run_headless_shell);
  std::fflush(nullptr);
  std::_Exit(code);
}
