// The hook actions: seizing and releasing the line with the agent, the LEDs and the detectors
// kept in step.
#pragma once

struct fxo_channel;

// Only the relay: 0 seizes the line (in_use 1), non-zero releases it (in_use 0).
int FXO_HOOK(fxo_channel *ch, int on_hook);
// Seizes the line without telling the agent.
void hook_up(fxo_channel *ch);
// 1 when "EARLY_MEDIA" is exactly "1".
int early_media();
// Seizes the line; "hd" goes out unless early media holds it back (announce 0).
void fxo_hook_up(fxo_channel *ch, int announce);
// Releases the line and puts every detector and timer of the line back to rest.
void fxo_hook_down(fxo_channel *ch);
