// Running other programs from an e2e test: the tools built beside the tests and Debian's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Runs argv (argv[0] looked up on PATH when it holds no slash) with standard input from
// /dev/null, standard output into out_file and standard error into err_file (into out_file
// too when err_file is empty). The wait status, or -1 when it did not start.
int run_program(const std::vector<std::string> &argv, const std::string &out_file,
                const std::string &err_file = "");

// Runs program with argv (argv[0] included) as sim::daemon_child does, its output appended to
// out_file, and waits for it within the e2e deadline: the wait status, or null when it did not
// start (a test failure) or did not end in time.
std::optional<int> run_tool(const std::string &program, const std::vector<std::string> &argv,
                            const std::string &out_file);

// The whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Whether a program is installed in /usr/bin, /usr/local/bin or /bin.
bool on_path(const char *program);

}  // namespace e2e
