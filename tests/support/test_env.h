// A unit-test environment: a short temporary root, an empty configuration store, the manual
// clock, and the log records captured for assertions.
#pragma once

#include <string>
#include <vector>

struct log_record {
    int level;
    std::string func;
    std::string file;
    std::string text;
};

class test_env {
  public:
    test_env();
    ~test_env();
    test_env(const test_env &) = delete;
    test_env &operator=(const test_env &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &daemon_path) const;  // root + path
    void set_cfg(const std::string &key, const std::string &value);
    void unset_cfg(const std::string &key);
    void write_file(const std::string &daemon_path, const std::string &content);

    bool logged(const std::string &text) const;  // a record whose text contains this
    int count_logged(const std::string &text) const;
    std::vector<log_record> logs;

  private:
    std::string root_;
};
