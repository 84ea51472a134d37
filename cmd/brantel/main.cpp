// The executable's only entry: hands the words after the program path to the
// dispatcher, renders a failure once and exits with its code.
#include <csignal>
#include <iostream>

#include <openssl/crypto.h>

#include "internal/command/command_error.h"
#include "internal/command/output.h"
#include "internal/command/run_admin.h"
#include "internal/base/stagetrace.h"
#include "internal/platform/memory.h"
#include "internal/platform/signals.h"

int main(int argc, char** argv) {
  namespace command = brantel::command;
  brantel::platform::KeepFreedMemory();
  const command::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // version only prints: it uses neither OpenSSL nor a thread, and nothing
  // it does can be cancelled, so it starts neither (a termination signal
  // ends it as the signal thread would, by the signal's default action).
  const bool prints_only = !args.empty() && args[0] == "version";
  // OpenSSL's exit handler would free every table it built, page by page,
  // in a process that is about to end: the kernel takes the memory back
  // whole.
  if (!prints_only) OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  brantel::base::StageSpan span("command");

  // Before any thread exists: termination signals go to the one signal
  // thread (and become cancellation), a closed pipe becomes a write error.
  brantel::base::Status status = brantel::base::Ok();
  if (prints_only) std::signal(SIGPIPE, SIG_IGN);
  else status = brantel::platform::InitSignals();
  if (status) status = command::RunAdmin(args);
  if (status) return 0;
  command::RenderError(args, status.error(), std::cerr);
  return command::ExitCode(status.error());
}
