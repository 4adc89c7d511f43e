// The line state chart as data: every table row for row, and the transitions of the chart
// checked against the tables (each transition's event is listed where it starts, and every
// listed event either moves the line or is one of those that leave the state as it is).
#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fxo_state/call_progress.h"
#include "fxo_state/hw_fail.h"
#include "fxo_state/line_release.h"
#include "fxo_state/line_states.h"
#include "fxo_state/pstn_call.h"
#include "fxo_state/voip_call.h"

namespace {

// One state table next to the rows it is expected to hold. The real table ends at a row whose
// event is null, while the expected list carries its own length, so a missing row and an extra row
// both show up when the two are walked together.
struct named_table {
    const char *name;
    // Points at the real table, not at a copy. The address is what stands for the state:
    // transitions() and unchanged() name their states by the same pointers.
    const state_entry *table;
    // Event and handler in table order. Two swapped rows fail the row test even though both are
    // still there.
    std::vector<std::pair<std::string, state_handler>> rows;
};

// The expected tables are written out by hand, so a changed row has to be changed here as well.
// The list is built on the first call and kept, so the reference stays good for the whole run. A
// state table that is not entered here is walked neither by the row test nor by the test of listed
// events.
const std::vector<named_table> &chart() {
    static const std::vector<named_table> tables = {
        {"fxo_hw_fail_state",
         fxo_hw_fail_state,
         {{"PSTNIncoming", pstn_incoming_in_hw_fail},
          {"CIDReceived", cid_received_in_hw_fail},
          {"SelfDet", self_det_in_hw_fail},
          {"LineCnt", line_cnt_in_hw_fail},
          {"LineDiscnt", line_discnt_in_hw_fail}}},
        {"fxo_idle_state",
         fxo_idle_state,
         {{"PSTNIncoming", pstn_incoming_in_idle},
          {"CIDReceived", cid_received_in_idle},
          {"IPPINFO_RG", ippinfo_rg_in_idle},
          {"BZ_TONE_DETECTED", release_to_idle}}},
        {"voip_auth_state",
         voip_auth_state,
         {{"DTMFKeyPress", dtmf_key_press_in_voip_auth},
          {"StarKeyPress", dtmf_key_press_in_voip_auth},
          {"PoundKeyPress", pound_key_press_in_voip_auth},
          {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_IDLE", release_to_idle},
          {"VoIPAuthToneStart", voip_auth_tone_start},
          {"OnTimedOut", on_timed_out_in_voip_auth},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"PDIAL", fxo_handle_protocal_dial}}},
        {"fxo_calling_state",
         fxo_calling_state,
         {{"DTMFKeyPress", dtmf_key_press_in_calling},
          {"StarKeyPress", dtmf_key_press_in_calling},
          {"PoundKeyPress", dtmf_key_press_in_calling},
          {"OnTimedOut", release_to_idle},
          {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_IDLE", release_to_idle},
          {"IPPINFO_SS", ippinfo_ss},
          {"IPPINFO_WT_TONE", ippinfo_wt_tone},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"IPPINFO_CNT", ippinfo_cnt_in_calling},
          {"PSTNReleaseCall", pstn_release_call_in_fxo_calling_state},
          {"LineDiscnt", line_discnt_in_call},
          {"PSTNCallDrop", pstn_call_drop_in_calling},
          {"OnSetEC", set_ec},
          {"PDIAL", fxo_handle_protocal_dial},
          {"IPPINFO_MUSIC", ippinfo_music_in_calling},
          {"LineRvs", line_rvs_in_calling}}},
        {"fxo_dial_state",
         fxo_dial_state,
         {{"OnTimedOut", on_timed_out_in_dial},
          {"DTMFKeyPress", dtmf_key_press},
          {"StarKeyPress", star_key_press_in_dial},
          {"PoundKeyPress", pound_key_press_in_dial},
          {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_dial},
          {"IPPINFO_WT_TONE", ippinfo_wt_tone},
          {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_IDLE", release_to_idle},
          {"IPPINFO_SS", ippinfo_ss},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"LineDiscnt", line_discnt_in_call},
          // Ours, as in every state of a call from the PSTN: the caller's hang-up.
          {"LineRvs", line_rvs_in_pstn_call}}},
        {"fxo_dial2_state",
         fxo_dial2_state,
         {{"OnTimedOut", on_timed_out_in_dial},
          {"DTMFKeyPress", dtmf_key_press},
          {"StarKeyPress", star_key_press_in_dial},
          {"PoundKeyPress", pound_key_press_in_dial},
          {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_dial},
          {"IPPINFO_WT_TONE", ippinfo_wt_tone},
          {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_SS", ippinfo_ss},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"LineDiscnt", line_discnt_in_call},
          {"LineRvs", line_rvs_in_pstn_call}}},
        {"pstn_auth_state",
         pstn_auth_state,
         {{"OnTimedOut", on_timed_out_in_pstn_auth},
          {"DTMFKeyPress", dtmf_key_press_in_pstn_auth},
          {"StarKeyPress", dtmf_key_press_in_pstn_auth},
          {"PoundKeyPress", pound_key_press_in_pstn_auth},
          {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_IDLE", release_to_idle},
          {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_pstn_auth},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"LineDiscnt", line_discnt_in_call},
          {"PSTNAuth", pstn_auth_prompt},
          {"AuthFail", release_to_idle},
          {"LineRvs", line_rvs_in_pstn_call}}},
        // The fifth row is the timeout that releases a line a served star code left seized,
        // the sixth the caller's hang-up.
        {"star_cmd_state",
         star_cmd_state,
         {{"IPPINFO_BZ_TONE", ippinfo_bz_tone},
          {"IPPINFO_IDLE", release_to_idle},
          {"BZ_TONE_DETECTED", release_to_idle},
          {"LineDiscnt", line_discnt_in_call},
          {"OnTimedOut", release_to_idle},
          {"LineRvs", line_rvs_in_pstn_call}}},
    };
    return tables;
}

// The chart's transitions: from these tables, this event, to one of these tables.
struct transition {
    // The states the transition may start in. Each of them must list the event, so a state whose
    // table lacks it has to be left out.
    std::vector<const state_entry *> from;
    const char *event;
    std::vector<const state_entry *> to;
};

// Holds the pairs of state and event that count as moving the line, including some that may end
// where they began: a star in voip_auth_state stays there, yet belongs here because its target is
// named. A pair entered here must not be in unchanged() too.
const std::vector<transition> &transitions() {
    // The lambda below captures this array by reference. That works because it runs at once, while
    // the array is alive, and copies the pointers out.
    const state_entry *every_call_state[] = {voip_auth_state, fxo_calling_state, fxo_dial_state,
                                             fxo_dial2_state, pstn_auth_state,   star_cmd_state};
    // The lambda is called on the spot, so the loops and push_back calls run once, during the
    // first call of transitions(). Later calls return the finished vector.
    static const std::vector<transition> t = [&] {
        std::vector<transition> v = {
            {{fxo_idle_state, fxo_hw_fail_state},
             "PSTNIncoming",
             {fxo_dial_state, pstn_auth_state, fxo_calling_state}},
            {{fxo_idle_state, fxo_hw_fail_state},
             "CIDReceived",
             {fxo_dial_state, pstn_auth_state, fxo_calling_state}},
            {{fxo_idle_state}, "IPPINFO_RG", {fxo_idle_state, voip_auth_state, fxo_calling_state}},
            {{fxo_idle_state}, "BZ_TONE_DETECTED", {fxo_idle_state}},
            {{pstn_auth_state}, "AuthFail", {fxo_idle_state}},
            {{fxo_calling_state, star_cmd_state}, "OnTimedOut", {fxo_idle_state}},
            {{fxo_hw_fail_state}, "SelfDet", {fxo_hw_fail_state}},
            {{fxo_hw_fail_state}, "LineCnt", {fxo_idle_state}},
            {{fxo_hw_fail_state}, "LineDiscnt", {fxo_hw_fail_state}},
            {{pstn_auth_state}, "IPPINFO_DL_TONE", {pstn_auth_state}},
            {{pstn_auth_state}, "PSTNAuth", {pstn_auth_state}},
            {{pstn_auth_state}, "DTMFKeyPress", {pstn_auth_state}},
            {{pstn_auth_state}, "StarKeyPress", {pstn_auth_state}},
            {{pstn_auth_state},
             "PoundKeyPress",
             {fxo_dial_state, fxo_calling_state, pstn_auth_state}},
            {{pstn_auth_state}, "OnTimedOut", {fxo_idle_state, pstn_auth_state}},
            {{fxo_dial_state, fxo_dial2_state},
             "DTMFKeyPress",
             {fxo_calling_state, star_cmd_state, fxo_dial_state}},
            {{fxo_dial_state, fxo_dial2_state}, "StarKeyPress", {fxo_dial_state}},
            {{fxo_dial_state, fxo_dial2_state}, "PoundKeyPress", {fxo_calling_state}},
            {{fxo_dial_state, fxo_dial2_state}, "OnTimedOut", {fxo_calling_state, fxo_idle_state}},
            {{voip_auth_state}, "VoIPAuthToneStart", {voip_auth_state}},
            {{voip_auth_state}, "DTMFKeyPress", {voip_auth_state}},
            {{voip_auth_state}, "StarKeyPress", {voip_auth_state}},
            {{voip_auth_state}, "PoundKeyPress", {fxo_calling_state, fxo_idle_state}},
            {{voip_auth_state}, "OnTimedOut", {fxo_idle_state}},
            {{voip_auth_state, fxo_calling_state}, "PDIAL", {fxo_calling_state}},
            {{fxo_calling_state}, "IPPINFO_CNT", {fxo_calling_state}},
            {{fxo_calling_state}, "PSTNReleaseCall", {fxo_idle_state}},
            {{fxo_calling_state}, "PSTNCallDrop", {fxo_idle_state}},
            // The PSTN caller's hang-up; any other reversal leaves the state.
            {{fxo_dial_state, fxo_dial2_state, pstn_auth_state, star_cmd_state},
             "LineRvs",
             {fxo_idle_state, fxo_dial_state, fxo_dial2_state, pstn_auth_state, star_cmd_state}},
        };
        // Both busy events are listed in all six call states, so each gets one transition starting
        // from all of them: 2 events times 6 states make 12 pairs. The idle state's own
        // "BZ_TONE_DETECTED" row is covered by its entry above.
        for (const char *e : {"BZ_TONE_DETECTED", "IPPINFO_BZ_TONE"}) {
            transition all{{}, e, {fxo_idle_state, fxo_dial2_state}};
            for (const state_entry *s : every_call_state) all.from.push_back(s);
            v.push_back(all);
        }
        // voip_auth_state is left out because its table has no "LineDiscnt" row. Entering it here
        // would fail the check that every start state lists the event.
        v.push_back(
            {{fxo_calling_state, fxo_dial_state, fxo_dial2_state, pstn_auth_state, star_cmd_state},
             "LineDiscnt",
             {fxo_idle_state, fxo_hw_fail_state}});
        // fxo_dial2_state is the one call state left out here, since its table does not list
        // "IPPINFO_IDLE".
        v.push_back(
            {{voip_auth_state, fxo_calling_state, fxo_dial_state, pstn_auth_state, star_cmd_state},
             "IPPINFO_IDLE",
             {fxo_idle_state}});
        return v;
    }();
    return t;
}

// Accepted, and the state stays as it is.
const std::set<std::pair<const state_entry *, std::string>> &unchanged() {
    // Looked up by exact pair, the table's address and the event's spelling with its case, unlike
    // lists(). An event written "LINERVS" here would match no row, and the real row would be
    // reported as "neither".
    static const std::set<std::pair<const state_entry *, std::string>> u = {
        {fxo_calling_state, "IPPINFO_SS"},    {fxo_calling_state, "IPPINFO_WT_TONE"},
        {fxo_calling_state, "IPPINFO_MUSIC"}, {fxo_calling_state, "OnSetEC"},
        {fxo_calling_state, "LineRvs"},       {fxo_calling_state, "DTMFKeyPress"},
        {fxo_calling_state, "StarKeyPress"},  {fxo_calling_state, "PoundKeyPress"},
        {fxo_dial_state, "IPPINFO_SS"},       {fxo_dial_state, "IPPINFO_WT_TONE"},
        {fxo_dial_state, "IPPINFO_DL_TONE"},  {fxo_dial2_state, "IPPINFO_SS"},
        {fxo_dial2_state, "IPPINFO_WT_TONE"}, {fxo_dial2_state, "IPPINFO_DL_TONE"},
    };
    return u;
}

// Walks the rows up to the null event that ends a table, so a table without that row would be read
// past its end. Case is ignored: "pdial" finds a "PDIAL" row.
bool lists(const state_entry *table, const char *event) {
    for (const state_entry *r = table; r->event; ++r)
        if (strcasecmp(r->event, event) == 0) return true;
    return false;
}

TEST(LineChart, EveryTableRowForRowAndInOrder) {
    for (const named_table &t : chart()) {
        SCOPED_TRACE(t.name);
        // Counts the rows in step with r. After the loop it is both the number of real rows and
        // the index of the terminating row, and the two checks below use it in these two senses.
        std::size_t n = 0;
        for (const state_entry *r = t.table; r->event; ++r, ++n) {
            // This has to stop the test, since the next lines index t.rows[n]. With 4 idle rows
            // expected, a fifth real row gives n = 4 and fails. The tables after this one are then
            // not looked at.
            ASSERT_LT(n, t.rows.size()) << "extra row " << r->event;
            EXPECT_EQ(std::string(r->event), t.rows[n].first) << "row " << n + 1;
            EXPECT_EQ(r->handler, t.rows[n].second) << "row " << n + 1 << " " << r->event;
        }
        // Catches rows missing at the end, which the loop cannot see: an idle table of 3 rows ends
        // with n = 3 against 4 expected.
        EXPECT_EQ(n, t.rows.size());
        EXPECT_EQ(t.table[n].handler, nullptr);  // the terminating row
    }
}

// Goes from the chart to the tables: nothing may be entered in transitions() for a state that does
// not list the event. The next test goes the other way, from the rows to the chart.
TEST(LineChart, TransitionsStartWhereTheirEventIsListed) {
    for (const transition &t : transitions()) {
        for (const state_entry *from : t.from) {
            SCOPED_TRACE(t.event);
            EXPECT_TRUE(lists(from, t.event));
        }
    }
}

// Puts every row into exactly one of two groups, moved by transitions() or kept by unchanged(). A
// new row therefore has to be entered in one of them, and in chart(), before the tests pass.
TEST(LineChart, EveryListedEventMovesTheLineOrLeavesItAlone) {
    for (const named_table &t : chart()) {
        for (const state_entry *r = t.table; r->event; ++r) {
            SCOPED_TRACE(std::string(t.name) + " " + r->event);
            bool moves = false;
            for (const transition &tr : transitions())
                for (const state_entry *from : tr.from)
                    moves = moves || (from == t.table && strcasecmp(tr.event, r->event) == 0);
            bool stays = unchanged().count({t.table, r->event}) > 0;
            // An exclusive or on two bools. "LineRvs" in fxo_calling_state has no transition and
            // is in unchanged(), so false != true passes. A pair found in both lists or in neither
            // gives equal values, and the message says which.
            EXPECT_TRUE(moves != stays) << (moves ? "both" : "neither");
        }
    }
}

TEST(LineChart, TheTwoDialTablesDifferOnlyByAgentIdle) {
    EXPECT_TRUE(lists(fxo_dial_state, "IPPINFO_IDLE"));
    EXPECT_FALSE(lists(fxo_dial2_state, "IPPINFO_IDLE"));
    // Shows that the first table has each event of the second. A further event in the first table
    // alone is not seen here but by the row test, which expects 12 rows against 11.
    for (const state_entry *r = fxo_dial2_state; r->event; ++r)
        EXPECT_TRUE(lists(fxo_dial_state, r->event));
}

}  // namespace
