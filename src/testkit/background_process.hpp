// A long-running program for end-to-end tests (an agent, a simulator): started in the background
// in its own process group, outputs captured to files, killed and reaped on demand or at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testkit/process.hpp"

namespace trel::testkit {

class BackgroundProcess {
 public:
  // Starts `options.argv` with its environment changes and working directory; standard input is
  // /dev/null, standard output and error are appended to `outFile` and `errFile`. The time-out of
  // `options` is not used. nullptr when the program cannot be started.
  static std::unique_ptr<BackgroundProcess> Start(const ProcessOptions& options,
                                                  const std::string& outFile,
                                                  const std::string& errFile);
  ~BackgroundProcess();  // SIGKILL to the group, then reaps
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Sends `signal` to the whole process group.
  void Kill(int signal);
  // True while the program has not ended.
  bool Running();
  // Waits for the end: the exit status, or -(signal number) when a signal ended it.
  int Wait();
  pid_t Pid() const { return pid_; }

 private:
  explicit BackgroundProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace trel::testkit
