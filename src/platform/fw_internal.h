// State shared between the framework's own files; not for the daemon.
#pragma once

#include <cstdint>

#include "platform/framework.h"

// Log settings (log.cpp).
void fw_log_set_ident(const char *name);
void fw_log_reset();
int fw_log_level();

// The process-wide configuration store behind getsyscfg/setsyscfg (syscfg.cpp): the reset
// forgets staged writes, the flush writes them (the loop calls it at the end of each turn).
void fw_syscfg_reset();
void fw_syscfg_flush();
// The store's watch descriptor, which the loop watches (-1: none yet), and the start of a loop
// turn: watched says the loop watches that descriptor, readable that it has something to read.
int fw_syscfg_watch_fd();
void fw_syscfg_turn(bool watched, bool readable);

// True while the loop runs a descriptor or timer callback (framework.cpp).
bool fw_in_callback();

// Forgets which in-process backend opened which descriptor (device.cpp).
void dev_forget_descriptors();

// The hook and threshold in force, so a tool can borrow the log and give it back.
fw_log_hook fw_get_log_hook();

// Time the current callback spent waiting for the simulated board (device.cpp adds it;
// framework.cpp keeps the longest callback without it).
void fw_add_device_wait_ns(int64_t ns);
void fw_add_device_wait_cpu_ns(int64_t ns);  // the loop thread's CPU time in that wait
int64_t fw_mono_ns();
int64_t fw_cpu_ns();  // the loop thread's CPU time

// True while the manual clock of the tests is in force (framework.cpp).
bool fw_clock_is_manual();
