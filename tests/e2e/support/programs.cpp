/*
 * Runs helper programs for the tests and reads back what they wrote. run_program() waits without a
 * limit and gives a raw wait status, while run_tool() goes through sim::daemon_child and gives up
 * at the e2e deadline. Both send output to files, which callers then pick up with read_file().
 */
#include "programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ata_bench.h"
#include "root_setup.h"

extern char **environ;

namespace e2e {

int run_program(const std::vector<std::string> &argv, const std::string &out_file,
                const std::string &err_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Copying descriptor 1 makes both streams share one file offset, so they interleave; opening
    // the file twice would let them overwrite each other.
    if (err_file.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    std::vector<char *> args;
    // The pointers lead into argv's own strings, which outlive the spawn call; posix_spawnp needs
    // the closing null.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::optional<int> run_tool(const std::string &program, const std::vector<std::string> &argv,
                            const std::string &out_file) {
    sim::daemon_child child;
    std::string error;
    if (!child.start(program, argv, out_file, &error)) {
        ADD_FAILURE() << error;
        return std::nullopt;
    }
    return child.wait_exit(kDeadline);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool on_path(const char *program) {
    for (std::string dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace e2e
