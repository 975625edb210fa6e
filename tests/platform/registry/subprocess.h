// Runs a program of the build as a child process (posix_spawn) with pipes on its stdin and
// stdout and its stderr in a file, for the tests that cross processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

// Starts a child in the constructor and then lets a test talk to it line by line. Write feeds its
// stdin, ReadLine and ReadAll take its stdout through one shared buffer, and Wait collects the
// exit status. A child that reads until end of input needs CloseStdin before ReadAll or Wait, or
// it goes on waiting for more. The destructor closes the pipes, then kills and reaps a child that
// nobody waited for.
extern char** environ;

namespace hvx_test {

class Subprocess {
  public:
    // Starts argv[0] with the parent's environment, where `env` sets variables and `unset`
    // removes them; the child's stderr goes to `stderr_file`.
    Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& unset, const std::string& stderr_file) {
        signal(SIGPIPE, SIG_IGN);  // a child may exit before reading its input
        int in[2];
        int out[2];
        // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2
        // stay open there. If the child inherited in[1], it would hold its own stdin open and
        // never see its end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // env_strings and args own the text that envp and argp point into, so they must stay alive
        // and unchanged until posix_spawn returns.
        std::vector<std::string> env_strings = Environment(env, unset);
        std::vector<char*> envp;
        for (auto& entry : env_strings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args) {
            argp.push_back(arg.data());
        }
        argp.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a path. It returns an error number
        // on failure; pid_ then goes back to -1 and started() answers false.
        if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. If it kept out[1], its reads would not reach end
        // of file when the child exits.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Subprocess() {
        CloseStdin();
        if (stdout_ >= 0) {
            close(stdout_);
        }
        // Once reaped, the process id may belong to another process, so only a child not yet
        // waited for is killed.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }

    void Write(const std::string& text) {
        size_t done = 0;
        // A pipe may take only part of the text, so the loop goes on from `done`. With SIGPIPE
        // ignored, a child that is gone shows up as a failed write, which ends the loop.
        while (stdin_ >= 0 && done < text.size()) {
            const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    void CloseStdin() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }

    // The next line of the child's stdout, without its newline; false at the end of output.
    // The time-out only guards against a hung child.
    bool ReadLine(std::string* line, int timeout_ms = 120000) {
        line->clear();
        for (;;) {
            // One read may bring several lines or part of one. From "a\nb" this call returns "a"
            // and leaves "b" for the next.
            const size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                *line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return true;
            }
            // When no more arrives, text without a final newline is handed out as the last line;
            // the call after that finds the buffer empty and returns false.
            if (!Fill(timeout_ms)) {
                *line = buffered_;
                buffered_.clear();
                return !line->empty();
            }
        }
    }
    std::string ReadAll() {
        // Begins with what ReadLine left in the buffer and goes on to end of output, an error or
        // two minutes without data.
        while (Fill(120000)) {
        }
        std::string all = std::move(buffered_);
        buffered_.clear();
        return all;
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
        }
    }
    // The exit code, or 128 + the signal that ended the child.
    int Wait() {
        // A child can be reaped only once, so later calls answer from the stored status.
        if (waited_) {
            return status_;
        }
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        // A child ended by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

  private:
    static std::vector<std::string> Environment(const std::map<std::string, std::string>& env,
                                                const std::vector<std::string>& unset) {
        std::vector<std::string> result;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            // Inherited entries that `env` replaces are left out, so the child does not get two
            // values for one name. A name in both `env` and `unset` ends up set, because `env` is
            // appended last.
            bool drop = env.count(name) != 0;
            for (const auto& u : unset) {
                drop = drop || u == name;
            }
            if (!drop) {
                result.push_back(text);
            }
        }
        for (const auto& [name, value] : env) {
            result.push_back(name + "=" + value);
        }
        return result;
    }

    bool Fill(int timeout_ms) {
        if (stdout_ < 0) {
            return false;
        }
        pollfd fd{stdout_, POLLIN, 0};
        // 0 is a time-out and -1 an error. A closed pipe counts as ready, and the read below then
        // returns 0.
        if (poll(&fd, 1, timeout_ms) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(stdout_, chunk, sizeof(chunk));
        if (n <= 0) {
            return false;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
    bool waited_ = false;
    int status_ = -1;
};

}  // namespace hvx_test
