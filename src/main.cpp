// The program: the shell's entry on the windowed shell, then an immediate end
// of the process with its code. Engine and background threads may still run
// at that moment; the process ends without running static destructors under
// them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/app_main.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/program_options.h"
#include "shell/windowed_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bw::ShellOptions options = bw::program_shell_options();
  const auto icon = bw::app_icon_png();
  bw::add_windowed_features(options, std::vector<std::uint8_t>(icon.begin(), icon.end()));
  const bw::GtkShellAssets assets{bw::embedded_pages(), bw::page_api_script(), icon};
  const int code =
      bw::app_main(args, options, bw::gtk_shell_runner(assets), bw::gtk_show_notice, bw::gtk_prepare_process);
  std::fflush(nullptr);
  std::_Exit(code);
}
