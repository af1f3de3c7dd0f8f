#pragma once

// Child processes for process-level tests: start an executable with
// arguments, collect its standard output and error, wait with a deadline and
// end it by its PID.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// How a process ended.
struct ExitStatus {
    bool Exited = false;  // ended by exit; otherwise by a signal
    int Code = 0;         // exit status, or the signal number
    bool operator==(const ExitStatus&) const = default;
};

class Process {
  public:
    // Starts `path` with `args` (argument 0 is `path`), standard input from
    // /dev/null, standard output and error captured. Empty on failure.
    static std::unique_ptr<Process> Start(const std::string& path,
                                          const std::vector<std::string>& args);
    // Kills the process if it still runs and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // What the process has written so far.
    std::string Stdout() const;
    std::string Stderr() const;

    // Waits until standard error holds `text`; false when the time runs out or
    // the stream ends without it.
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits for the process to end and for its output to be read to the end.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
    // Sends `signal` to this process, by its PID, while it is not reaped.
    void Kill(int signal);
    bool Running();

  private:
    Process() = default;
    void readLoop();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    int outFd_ = -1;
    int errFd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outputDone_ = false;
    std::thread reader_;
};

// The TCP ports process `pid` listens on (IPv4 and IPv6), found through its
// open socket inodes and the kernel's socket tables.
std::vector<uint16_t> ListeningPorts(pid_t pid);

// Polls `condition` every few milliseconds until it holds or `timeout` ends.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace test_support
