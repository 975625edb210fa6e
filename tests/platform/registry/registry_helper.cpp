// A second process for the multi-process registry tests. Works on HKEY_CURRENT_USER in the
// folder that HVX_REGISTRY_DIR names, reports on stdout line by line (unbuffered, so that a
// report always means the step before it is done), and exits 0 on success.
//
//   set KEY NAME NUMBER        writes a REG_DWORD
//   get KEY NAME               prints the REG_DWORD as "value N", or "status N"
//   write-many KEY PREFIX N    prints "ready", waits for a line on stdin, writes PREFIX0..N-1
//   stream KEY                 writes v0, v1, ... for ever, printing each index once committed
//   delete-tree KEY            prints "start", deletes the tree, prints "done STATUS"
//   batch KEY N                one transaction of N values; prints "half" halfway
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hvx/registry.h"
#include "hvx/text.h"
#include "winreg.h"

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::_Exit(3);
        }
        done += static_cast<size_t>(n);
    }
}

int Fail(const char* what, LSTATUS status) {
    Say(std::string("error ") + what + " " + std::to_string(status));
    return 1;
}

std::wstring Wide(const char* text) {
    return hvx::Utf8ToWide(text);
}

LSTATUS SetDword(HKEY key, const std::wstring& name, DWORD value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value));
}

// The key, created if needed, closed at the end of the scope.
class OpenedKey {
  public:
    explicit OpenedKey(const char* path) {
        status_ = RegCreateKeyExW(HKEY_CURRENT_USER, Wide(path).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
    ~OpenedKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    LSTATUS status() const { return status_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
    LSTATUS status_;
};

int Set(char** args) {
    OpenedKey key(args[0]);
    if (key.status() != ERROR_SUCCESS) {
        return Fail("open", key.status());
    }
    const LSTATUS status = SetDword(key.get(), Wide(args[1]), std::strtoul(args[2], nullptr, 10));
    return status == ERROR_SUCCESS ? 0 : Fail("set", status);
}

int Get(char** args) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, Wide(args[0]).c_str(), 0, KEY_READ, &key);
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, Wide(args[1]).c_str(), nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
    }
    Say(status == ERROR_SUCCESS ? "value " + std::to_string(value)
                                : "status " + std::to_string(status));
    return status == ERROR_SUCCESS ? 0 : 1;
}

int WriteMany(char** args) {
    OpenedKey key(args[0]);
    if (key.status() != ERROR_SUCCESS) {
        return Fail("open", key.status());
    }
    const std::wstring prefix = Wide(args[1]);
    const int count = std::atoi(args[2]);
    Say("ready");
    char go[16];
    if (std::fgets(go, sizeof(go), stdin) == nullptr) {
        return Fail("stdin", 0);
    }
    for (int i = 0; i < count; ++i) {
        const LSTATUS status = SetDword(key.get(), prefix + std::to_wstring(i), i);
        if (status != ERROR_SUCCESS) {
            return Fail("set", status);
        }
    }
    Say("done");
    return 0;
}

int Stream(char** args) {
    OpenedKey key(args[0]);
    if (key.status() != ERROR_SUCCESS) {
        return Fail("open", key.status());
    }
    for (DWORD i = 0;; ++i) {
        const LSTATUS status = SetDword(key.get(), L"v" + std::to_wstring(i), i);
        if (status != ERROR_SUCCESS) {
            return Fail("set", status);
        }
        Say(std::to_string(i));
    }
}

int DeleteTree(char** args) {
    Say("start");
    const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, Wide(args[0]).c_str());
    Say("done " + std::to_string(status));
    return status == ERROR_SUCCESS ? 0 : 1;
}

int Batch(char** args) {
    OpenedKey key(args[0]);
    if (key.status() != ERROR_SUCCESS) {
        return Fail("open", key.status());
    }
    const int count = std::atoi(args[1]);
    hvx::RegistryTransaction txn(HKEY_CURRENT_USER);
    if (txn.status() != ERROR_SUCCESS) {
        return Fail("begin", txn.status());
    }
    for (int i = 0; i < count; ++i) {
        if (i == count / 2) {
            Say("half");
        }
        const LSTATUS status = SetDword(key.get(), L"b" + std::to_wstring(i), i);
        if (status != ERROR_SUCCESS) {
            return Fail("set", status);
        }
    }
    const LSTATUS status = txn.Commit();
    if (status != ERROR_SUCCESS) {
        return Fail("commit", status);
    }
    Say("committed");
    return 0;
}

struct Command {
    const char* name;
    int args;
    int (*run)(char**);
};

constexpr Command kCommands[] = {
    {"set", 3, Set},
    {"get", 2, Get},
    {"write-many", 3, WriteMany},
    {"stream", 1, Stream},
    {"delete-tree", 1, DeleteTree},
    {"batch", 2, Batch},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        for (const Command& command : kCommands) {
            if (std::string(argv[1]) == command.name && argc == command.args + 2) {
                return command.run(argv + 2);
            }
        }
    }
    std::fprintf(stderr, "usage: registry_helper COMMAND ARGS...\n");
    return 2;
}
