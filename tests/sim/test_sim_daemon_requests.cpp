// The daemon's own DSP operations against the served board: what they send is what the board
// understands, including the requests that carry more bytes than their code's size field.
#include <fcntl.h>

#include <cstring>

#include "audio/dsp_control.h"
#include "cid/cid_receive.h"
#include "platform/device.h"
#include "server.h"
#include "sim_helpers.h"
#include "test_env.h"

using namespace sim;

namespace {

// The member order matters. The server is built from the board and the environment's root, so both
// come before it, and being destroyed in reverse order they also outlive it.
class DaemonRequestsTest : public ::testing::Test {
  protected:
    test_env env;
    board b;
    board_server server{b, env.root()};
    int fd = -1;

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(server.start(&err)) << err;
        // The device can be opened only once the server is running. TearDown closes it while the
        // server still exists, and skips it if SetUp failed before this line.
        fd = dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd >= 0) dev_close(fd);
    }
};

TEST_F(DaemonRequestsTest, HookRelayAndLoopInputsThroughTheDspPins) {
    int pin = b.get_wiring(1).hook_pin;
    ASSERT_EQ(vpdsp_gpio_config(fd, pin), 0);
    ASSERT_EQ(vpdsp_gpio_ctl(fd, pin, 1), 0);
    EXPECT_TRUE(b.off_hook(1));
    wiring w = b.get_wiring(1);
    int word = vpdsp_gpio_get_state(fd, 0xa0);
    ASSERT_GE(word, 0);
    // Loop inputs are active low: a seizure pulls N low, and the far end's answer moves the low
    // level to P.
    EXPECT_EQ((word >> w.loop_n) & 1, 0);
    EXPECT_EQ((word >> w.loop_p) & 1, 1);
    b.far_answer(1);
    word = vpdsp_gpio_get_state(fd, 0xa0);
    EXPECT_EQ((word >> w.loop_n) & 1, 1);
    EXPECT_EQ((word >> w.loop_p) & 1, 0);
    ASSERT_EQ(vpdsp_gpio_ctl(fd, pin, 0), 0);
    EXPECT_FALSE(b.off_hook(1));
    EXPECT_EQ(vpdsp_gpio_get_state(fd, 0xa0), 0xffff);
}

TEST_F(DaemonRequestsTest, DetectorsAndCallerIdReceiverSwitch) {
    dtmf_encode_detect(fd, 1);
    EXPECT_TRUE(b.dtmf_detect(1));
    ASSERT_GE(vpRcvCidEnable(1, fd, 1, 2, 0, 13, 1), 0);
    EXPECT_TRUE(b.cid_rx(1));
    ASSERT_GE(vpRcvCidEnable(1, fd, 1, 0, 0, 0, 0), 0);
    EXPECT_FALSE(b.cid_rx(1));
    auto r = b.requests(1, VPDSP_CID_RX);
    // Switching on and off use the same request code, so both are logged. The first is the
    // enabling one, with 1 in its fifth byte.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].arg, (std::vector<uint8_t>{1, 1, 0, 13, 1, 0}));
}

}  // namespace
