// The metrics file ("METRICS_FILE"): the Prometheus text of the counters written every 15 s
// for a node exporter's textfile collector. The loop only formats the text into a fixed buffer;
// a writer thread writes a temporary file beside the target and renames it over, so a reader
// sees the old text or the new, and a slow disk never holds the loop.
#pragma once

constexpr int METRICS_PERIOD_MS = 15000;

// Starts writing to path (under the root), the first time at once. Null or empty: nothing.
int metrics_file_start(const char *path);
// Stops the timer and the writer (what is handed over is written first).
void metrics_file_stop();
// Waits until the writer has written everything handed over; for tests.
void metrics_file_drain();
