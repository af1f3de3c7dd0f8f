/*
 * Runs a child with its output on two pipes, which a reader thread drains so that the child does
 * not stall on a full pipe. That thread and the accessors share out_, err_ and outputDone_ under
 * mutex_, and changed_ wakes waiters after each change. status_ is filled when waitpid reaps the
 * child and has no lock, so Running, Wait, Kill and the destructor belong on one thread. Two free
 * functions find a process's listening ports and poll a condition.
 */
#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace test_support {
namespace {

// A child ended by SIGKILL gives {false, 9}; -1 stands for a status that is neither an exit nor a
// signal.
ExitStatus decode(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::string& path,
                                        const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 below
    // lose that flag, so its descriptors 1 and 2 stay open.
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers lead into the strings of argv, so they are taken only once argv is complete,
    // and argv must stay unchanged until the spawn.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return nullptr;
    }
    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->outFd_ = out[0];
    p->errFd_ = err[0];
    // Started last, when the descriptors it reads are set. The bare pointer stays valid because
    // the destructor joins the thread.
    p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
    return p;
}

void Process::readLoop() {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int open = 2;
    char chunk[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips negative descriptors and reports 0 for them, which is how a finished
            // stream drops out. A hang-up also sets revents, and read then yields the remaining
            // bytes before its 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Set after a poll failure too, so waiters do not sit out their whole timeout.
    outputDone_ = true;
    changed_.notify_all();
}

Process::~Process() {
    if (!status_) {
        // Killing first lets the blocking waitpid below come to an end.
        Kill(SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode(status);
    }
    if (reader_.joinable()) reader_.join();
}

std::string Process::Stdout() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::Stderr() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait also ends when the output is done, so the text is looked up once more. The search
    // covers everything since the start, so text printed before the call counts.
    return changed_.wait_for(lock, timeout, [&] {
        return err_.find(text) != std::string::npos || outputDone_;
    }) && err_.find(text) != std::string::npos;
}

bool Process::Running() {
    if (status_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // A child can be reaped only once, so the status is kept for later calls.
        status_ = decode(status);
        return false;
    }
    return true;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
    const bool ended = Eventually([this] { return !Running(); }, timeout);
    if (!ended) return std::nullopt;
    // A grandchild could keep the pipes open; give the reader a bounded wait.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return outputDone_; });
    // Returned even if the wait for output ran out; the captured text may then be incomplete.
    return status_;
}

void Process::Kill(int signal) {
    // Once reaped, the PID may be given to another process, so nothing is sent to it any more.
    if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::vector<uint16_t> ListeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[256];
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string text(target, static_cast<size_t>(n));
            // "socket:[12345]" has 14 characters: 8 before the number and 1 after it, so 14 - 9 =
            // 5 are kept.
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    std::set<uint16_t> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        // This table lists the whole network namespace, not just the one process, hence the match
        // by inode below.
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is in hex: "0100007F:1F90" gives 8080. The set lists a port once, even if
            // it is open for both IPv4 and IPv6.
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    return {ports.begin(), ports.end()};
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the clock, so the condition is tried at least once even with a zero
        // timeout.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace test_support
