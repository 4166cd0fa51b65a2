// Everyday V4L2 clients, unchanged, against the simulated node: GStreamer's
// v4l2src and ffmpeg's v4l2 input each stream 60 frames from it.
//
// The clients run as child processes; they inherit the preload libraries
// (LD_PRELOAD) and the node's testbed directory (UMOCKDEV_DIR). Without the
// Debian packages that bring them the test exits 77.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/gtest_run.h"
#include "v4l2_capture.h"

namespace vttest {
namespace {

struct ClientRun
{
    int status = -1; // exit status, or -1 when the client did not exit normally
    std::string output;
};

// Runs a shell command line with stdout and stderr together, bounded by
// timeout(1) so a client stuck on the node fails the test instead of hanging it.
ClientRun run(const std::string &command)
{
    ClientRun r;
    const std::string line = "timeout -k 5 60 " + command + " 2>&1";
    FILE *pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int countOf(const std::string &text, const std::string &needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The number on the last line "<key>=<digits>" of ffmpeg's -progress output,
// or -1 when there is none.
long lastProgressValue(const std::string &text, const std::string &key)
{
    const std::string needle = "\n" + key + "=";
    long value = -1;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        const size_t digits = at + needle.size();
        const size_t end = text.find('\n', digits);
        if (end == std::string::npos || end == digits ||
            text.find_first_not_of("0123456789", digits) != end)
            continue;
        value = std::stol(text.substr(digits, end - digits));
    }
    return value;
}

// Catches a node that GStreamer cannot stream from: its buffer pool works on a
// dup() of the element's descriptor and makes it non-blocking with fcntl()
// ("Buffer pool activation failed" when the copy is not followed). fakesink
// reports every buffer it receives, so the count is GStreamer's own.
TEST(ClientsTest, GStreamerV4l2srcStreams60Frames)
{
    VirtualNode node;
    const ClientRun r = run("gst-launch-1.0 -v v4l2src device=" + node.path() +
                            " num-buffers=60 ! fakesink silent=false");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(countOf(r.output, "last-message = chain "), 60) << r.output;
    EXPECT_NE(r.output.find("Got EOS from element"), std::string::npos) << r.output;
}

// Catches a node that ffmpeg cannot open ("VIDIOC_G_INPUT: Inappropriate ioctl
// for device") or read from; -progress gives ffmpeg's own frame count.
TEST(ClientsTest, FfmpegV4l2InputStreams60Frames)
{
    VirtualNode node;
    const ClientRun r = run("ffmpeg -nostdin -hide_banner -nostats -f v4l2 -i " + node.path() +
                            " -frames:v 60 -progress pipe:1 -f null -");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(lastProgressValue(r.output, "frame"), 60) << r.output;
    EXPECT_NE(r.output.find("progress=end"), std::string::npos) << r.output;
}

bool have(const char *check)
{
    return std::system(check) == 0;
}

} // namespace
} // namespace vttest

int main(int argc, char **argv)
{
    using vttest::have;
    if (!vttest::preloadLoaded()) {
        std::fprintf(stderr, "SKIP: the V4L2 preload library is not loaded\n");
        return 77;
    }
    if (!have("command -v timeout >/dev/null 2>&1")) {
        std::fprintf(stderr, "SKIP: timeout(1) is missing\n");
        return 77;
    }
    if (!have("gst-inspect-1.0 v4l2src >/dev/null 2>&1")) {
        std::fprintf(stderr, "SKIP: GStreamer's v4l2src is missing (Debian packages "
                             "gstreamer1.0-tools, gstreamer1.0-plugins-good)\n");
        return 77;
    }
    if (!have("ffmpeg -hide_banner -h demuxer=v4l2 2>/dev/null | grep -q v4l2")) {
        std::fprintf(stderr, "SKIP: ffmpeg with its v4l2 input is missing (Debian package "
                             "ffmpeg)\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return velmotest::runAllTests();
}
