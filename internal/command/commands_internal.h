// The run function of every command word. Each takes the words after the
// command word (possibly none) and returns its error. A command lives in a
// file of its own.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

using Handler = base::Status (*)(const Args& words);

base::Status runVersion(std::string_view component, const Args& words);
base::Status runDevices(const Args& words);
base::Status runInspect(const Args& words);
base::Status runExec(const Args& words);
base::Status runAction(const Args& words);
base::Status runAdminIdentity(const Args& words);
base::Status runDevice(const Args& words);
base::Status runAdminPairing(const Args& words);
base::Status runAdminAuthorization(const Args& words);
base::Status runDiagnose(const Args& words);
base::Status runSoak(const Args& words);
base::Status runShell(const Args& words);
base::Status runFile(const Args& words);
base::Status runTunnel(const Args& words);
base::Status runCore(const Args& words);
base::Status runSSH(const Args& words);
base::Status runSSHConfig(const Args& words);
base::Status runSSHProxy(const Args& words);
base::Status runExternalAI(const Args& words);

// The AI-authorization gate over the whole argument list: no error when the
// command may run.
base::Status aiGate(const Args& args);

}  // namespace brantel::command
