#include "LiveProcess.h"

#include <cerrno>
#include <csignal>

namespace LiveProcess {

bool alive(qint64 pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

} // namespace LiveProcess
