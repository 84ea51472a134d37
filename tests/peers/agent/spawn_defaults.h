// The spawn attribute of the programs the test Agent runs: the Agent blocks
// signals in every thread, and a child must start with an empty mask and
// default dispositions, as under a real service manager. Destroy it after
// use.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace brantel::testagent {

inline void initDefaultSignalsAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace brantel::testagent
