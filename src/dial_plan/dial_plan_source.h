// Each line's dial plans, built from the configuration whenever one is needed.
#pragma once

// The VoIP plan: "*xx:star_cmd|" and the line's "L%d_V_DIGIT_MAP", cut to 255 characters
// (DIAL_PLAN_SIZE bytes are written). line is the index from 0.
void get_voip_dial_plan(int line, char *out);
// The PSTN plan: "L%d_P_DIGIT_MAP" and the H.323 default plan (DIAL_PLAN_SIZE bytes).
void get_pstn_dial_plan(int line, char *out);
// Appends the H.323 numbering rules of the line to out (DEFAULT_PLAN_SIZE bytes, zeroed).
void get_default_dial_plan(int line, char *out);

// A direction's whole plan as dial-out and PSTN dialling use it: the line's plan, with the
// loaded digit map in front while it is in use (DIGIT_MAP_SIZE bytes are written).
void build_voip_digit_map(int line, char *out);
void build_pstn_digit_map(int line, char *out);
