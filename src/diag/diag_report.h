// The diagnostics as text: the answers of the control socket, the metrics file and the status
// report. Everything is written into a caller's fixed buffer; an answer that does not fit is
// cut and marked, never grown.
#pragma once

#include <cstddef>
#include <cstdint>

struct diag_out {
    char *buf;
    std::size_t size;
    std::size_t len;
    bool cut;  // something did not fit
};

enum class diag_form { text, json, raw };

void diag_out_init(diag_out *o, char *buf, std::size_t size);
void diag_printf(diag_out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The Prometheus text exposition format of the counters and the loop's figures.
void diag_prometheus(diag_out *o);

// Runs a control request ("status", "history 0 json", "calls", "counters prometheus"): false
// with a one-line reason written when the request is not one of them.
bool diag_answer(diag_out *o, const char *request);

// The status report's share: one log record of counters per line.
void diag_log_counters();
