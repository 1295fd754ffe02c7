// Runs one command and prints "<wall ms> <peak RSS KiB> <exit status> <CPU ms>" on stdout: the
// wall clock from fork to reaping, the child's own peak resident set from wait4 (the JVM runs
// in the launcher's process, so this is the JVM's) and its user plus system time. The command's stdout and stderr go to the
// files given with --stdout/--stderr (default /dev/null). A command killed by a signal reports
// status 128 + the signal.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

static int openOut(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::fprintf(stderr, "zev_bench_measure: cannot open %s: %s\n", path,
                           std::strerror(errno));
  return fd;
}

int main(int argc, char** argv) {
  const char* out = "/dev/null";
  const char* err = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stdout" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--stderr" && i + 1 < argc) {
      err = argv[++i];
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: zev_bench_measure [--stdout F] [--stderr F] -- command...\n");
    return 2;
  }
  int outFd = openOut(out), errFd = openOut(err);
  if (outFd < 0 || errFd < 0) return 2;

  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "zev_bench_measure: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execvp(argv[i], argv + i);
    dprintf(2, "zev_bench_measure: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "zev_bench_measure: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  std::printf("%.1f %ld %d %.1f\n", ms, usage.ru_maxrss, code, cpu);
  return 0;
}
