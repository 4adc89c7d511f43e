// The status report's record per line: state, call, hook relay, timers, the agent's words.
#pragma once

// Logs one record per served line; start-up installs it as the framework's status handler.
void fxo_log_status();
