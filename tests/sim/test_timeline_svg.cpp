// The shared sequence-diagram renderer: equal neighbours drawn once with a count, long idle
// gaps folded, every text escaped whole, states as boxes; the daemon's raw flight record read
// into rows with its requests in words.
#include <gtest/gtest.h>

#include <string>

#include "platform/vpdsp.h"
#include "timeline_svg.h"

namespace {

using timeline::row;
using timeline::style;

// Gives hand-made rows and a raw record to the timeline code and checks the results as plain text
// and fields. The first two tests render a drawing and search the SVG, where this function counts
// how often a piece of text occurs, overlapping matches included. The last one stops before
// rendering and checks the rows parsed from tab-separated lines.
std::size_t count(const std::string &s, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(TimelineSvg, EqualNeighboursMergeAndLongGapsFold) {
    timeline::drawing d;
    d.line = 2;
    d.rows = {
        {0, timeline::DAEMON, timeline::DSP, "tone off", style::request},
        {10, timeline::DAEMON, timeline::DSP, "tone off", style::request},
        {20, timeline::DAEMON, timeline::DSP, "tone off", style::request},
        {30, timeline::DAEMON, timeline::AGENT, "hu", style::to_agent},
        {2000, timeline::DAEMON, timeline::DSP, "tone off", style::request},  // not a neighbour
        {9000, timeline::EXCHANGE, timeline::DSP, "ringing", style::exchange},
        {9000, timeline::DAEMON, timeline::DAEMON, "FXO IDLE STATE", style::state},
    };
    std::size_t events = 0;
    std::string svg = timeline::svg(d, &events);
    // Seven rows become five: the first three merge into one, while the equal row at 2000 stays
    // separate because another row lies between.
    EXPECT_EQ(events, 5u);
    EXPECT_NE(svg.find(">tone off (x3)</text>"), std::string::npos) << svg;
    // The closing tag is part of the search, so the merged text with its count does not match.
    EXPECT_EQ(count(svg, ">tone off</text>"), 1u);
    // Only the 7 s from 2000 to 9000 are folded; the 1.97 s before them are not.
    EXPECT_EQ(count(svg, "s without a happening"), 1u);
    EXPECT_NE(svg.find(">7.0 s without a happening<"), std::string::npos);
    EXPECT_NE(svg.find("<rect x=\""), std::string::npos) << "the state's box";
    EXPECT_NE(svg.find(">FXO IDLE STATE</text>"), std::string::npos);
    EXPECT_NE(svg.find("line 2: 5 happenings"), std::string::npos);
}

TEST(TimelineSvg, TextsOfAnyLengthAreEscapedWhole) {
    timeline::drawing d;
    // Long enough to show a length limit, which could cut an escape sequence in half.
    std::string angles(500, '<');
    d.rows = {{0, timeline::AGENT, timeline::DAEMON, angles + "&\"\x01", style::from_agent}};
    std::string svg = timeline::svg(d);
    std::string escaped;
    for (int i = 0; i < 500; ++i) escaped += "&lt;";
    // The control character cannot stand in XML and comes out as a question mark.
    EXPECT_NE(svg.find(">" + escaped + "&amp;&quot;?</text>"), std::string::npos);
    EXPECT_EQ(count(svg, "<text"), count(svg, "</text>"));
    // An angle bracket from the text left unescaped would upset this balance.
    EXPECT_EQ(count(svg, "<"), count(svg, ">")) << "every tag closes";
}

TEST(TimelineSvg, TheRawRecordBecomesRowsWithRequestsInWords) {
    std::string raw =
        "now\t5000\n"
        "1000\tstate\tFXO IDLE STATE\tFXO CALLING STATE\t0\t0\t0\t0\tIPPINFO_RG\n"
        "1001\tdsp\t\t\t" +
        std::to_string(VPDSP_GEN_DTMF) +
        "\t33029\t0\t0\t\n"
        "1002\tdsp\t\t\t" +
        std::to_string(VPDSP_GEN_TONE) +
        "\t0\t0\t1\t\n"
        "1003\tline\t\t\t0\t0\t0\t0\tkey 5\n"
        "1004\tto agent\t\t\t0\t0\t0\t0\thu\n"
        "1005\tdevice\t\t\t0\t0\t0\t0\tlost DSP group gone\n"
        "1006\tdsp\t\t\t0\t0\t0\t0\tplay /usr/au/enter\n"
        "not a record\n";
    int64_t now = 0;
    // The offset of 100 is added to the row times, so 1000 becomes 1100, but not to the time
    // returned in now.
    auto rows = timeline::rows_from_record(raw, 100, false, &now);
    EXPECT_EQ(now, 5000);
    // Nine lines give seven rows: the leading time line and the malformed last line give none.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].kind, style::state);
    EXPECT_EQ(rows[0].text, "FXO CALLING STATE");
    EXPECT_EQ(rows[0].t_ms, 1100);
    // The argument 33029 is 0x8105, shown as digit 5.
    EXPECT_EQ(rows[1].text, "dial 5");
    // The 1 in the eighth field marks the failure; the dial request above has 0 there and gets no
    // suffix.
    EXPECT_EQ(rows[2].text, "tone stop (failed)");
    EXPECT_EQ(rows[2].kind, style::trouble);
    EXPECT_EQ(rows[3].from, timeline::EXCHANGE) << "a key comes from the exchange";
    EXPECT_EQ(rows[3].to, timeline::DAEMON);
    EXPECT_EQ(rows[4].to, timeline::AGENT);
    EXPECT_EQ(rows[5].text, "device: lost DSP group gone");
    // With request code 0 the row takes its words from the text field.
    EXPECT_EQ(rows[6].text, "play /usr/au/enter");
    EXPECT_EQ(timeline::rows_from_record(raw, 0, true).size(), 1u) << "states only";
}

}  // namespace
