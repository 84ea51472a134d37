// The executable's only entry: hands the words after the program path to the
// dispatcher, renders a failure once and exits with its code.
#include <csignal>
#include <iostream>

#include "internal/command/command_error.h"
#include "internal/command/output.h"
#include "internal/command/run_admin.h"

int main(int argc, char** argv) {
  // A closed output pipe must turn into a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  namespace command = brantel::command;
  const command::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto status = command::RunAdmin(args);
  if (status) return 0;
  command::RenderError(args, status.error(), std::cerr);
  return command::ExitCode(status.error());
}
