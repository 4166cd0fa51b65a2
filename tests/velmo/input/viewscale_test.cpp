// The picture's place in each scale mode and the absolute pointer over it:
// view position to report value, per mode, size and scroll position.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "input/viewscale.h"

namespace {

using input::ScaleMode;

struct PointCase
{
    const char *name;
    ScaleMode mode;
    input::Size target;
    input::Size view;
    input::Point scroll;
    input::Point pos;
    int x; // report value, -1: outside the shown picture
    int y;
    // The scroll follows the pointer (actual size while grabbed) instead of
    // being `scroll`.
    bool follow = false;
};

void PrintTo(const PointCase &c, std::ostream *os)
{
    *os << c.name;
}

class ViewScalePointer : public testing::TestWithParam<PointCase>
{
};

// Catches a pointer that maps the whole target over a scrolled part of it,
// corners that fall a pixel short (the last shown column not the target's
// last), whole factors that take the next pixel, a picture not centred, a
// scroll beyond the picture's end, and positions on the bands taken for the
// picture.
TEST_P(ViewScalePointer, MapsTheShownPixelToTheTargets)
{
    const PointCase &c = GetParam();
    const input::Point scroll = c.follow ? input::followScroll(c.target, c.view, c.pos) : c.scroll;
    const input::Placement p = input::place(c.mode, c.target, c.view, scroll);
    const std::optional<input::Point> px = input::targetPixel(p, c.target, c.pos);
    if (c.x < 0) {
        EXPECT_FALSE(px);
        return;
    }
    ASSERT_TRUE(px);
    EXPECT_EQ(input::absoluteValue(px->x, c.target.width), c.x);
    EXPECT_EQ(input::absoluteValue(px->y, c.target.height), c.y);
}

constexpr input::Size k720x400{720, 400};
constexpr input::Size k1080p{1920, 1080};

INSTANTIATE_TEST_SUITE_P(
    Modes, ViewScalePointer,
    testing::Values(
        // Integer x2: 1440x800 centred at (30, 50).
        PointCase{"IntX2TopLeft", ScaleMode::Integer, k720x400, {1500, 900}, {}, {30, 50}, 0, 0},
        PointCase{"IntX2SamePixel", ScaleMode::Integer, k720x400, {1500, 900}, {}, {31, 51}, 0, 0},
        PointCase{"IntX2Next", ScaleMode::Integer, k720x400, {1500, 900}, {}, {32, 52}, 46, 82},
        PointCase{"IntX2BottomRight",
                  ScaleMode::Integer,
                  k720x400,
                  {1500, 900},
                  {},
                  {1469, 849},
                  32767,
                  32767},
        PointCase{"IntX2LeftBand", ScaleMode::Integer, k720x400, {1500, 900}, {}, {29, 50}, -1, -1},
        PointCase{
            "IntX2RightBand", ScaleMode::Integer, k720x400, {1500, 900}, {}, {1470, 849}, -1, -1},
        // Integer x3: 2160x1200 centred at (20, 50).
        PointCase{"IntX3TopLeft", ScaleMode::Integer, k720x400, {2200, 1300}, {}, {20, 50}, 0, 0},
        PointCase{"IntX3Next", ScaleMode::Integer, k720x400, {2200, 1300}, {}, {23, 53}, 46, 82},
        PointCase{"IntX3Middle",
                  ScaleMode::Integer,
                  k720x400,
                  {2200, 1300},
                  {},
                  {1099, 649},
                  16361,
                  16342},
        PointCase{"IntX3BottomRight",
                  ScaleMode::Integer,
                  k720x400,
                  {2200, 1300},
                  {},
                  {2179, 1249},
                  32767,
                  32767},
        // Integer when not even x1 fits: as Fit (945x532 at the top left).
        PointCase{
            "IntAsFitCorner", ScaleMode::Integer, k1080p, {945, 532}, {}, {944, 531}, 32767, 32767},
        PointCase{
            "IntAsFitMiddle", ScaleMode::Integer, k1080p, {945, 532}, {}, {472, 265}, 16392, 16338},
        // Fit with bands at the sides: 709x532 from x = 118.
        PointCase{"FitFirst", ScaleMode::Fit, {640, 480}, {945, 532}, {}, {118, 0}, 0, 0},
        PointCase{"FitLast", ScaleMode::Fit, {640, 480}, {945, 532}, {}, {826, 531}, 32767, 32767},
        PointCase{"FitBand", ScaleMode::Fit, {640, 480}, {945, 532}, {}, {117, 0}, -1, -1},
        // Actual size, scrolled: the shown corners are the target's pixels
        // at the scroll position and one view further.
        PointCase{"ActualTopLeft", ScaleMode::ActualSize, k1080p, {800, 600}, {}, {0, 0}, 0, 0},
        PointCase{"ActualViewEnd",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {},
                  {799, 599},
                  13643,
                  18190},
        PointCase{"ActualScrolledStart",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {1120, 480},
                  {0, 0},
                  19124,
                  14577},
        PointCase{"ActualScrolledEnd",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {1120, 480},
                  {799, 599},
                  32767,
                  32767},
        PointCase{"ActualScrollClamped",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {5000, -3},
                  {0, 0},
                  19124,
                  0},
        // Actual size that fits: centred, corners exact.
        PointCase{
            "ActualFitsFirst", ScaleMode::ActualSize, k720x400, {800, 600}, {}, {40, 100}, 0, 0},
        PointCase{"ActualFitsLast",
                  ScaleMode::ActualSize,
                  k720x400,
                  {800, 600},
                  {},
                  {759, 499},
                  32767,
                  32767},
        PointCase{
            "ActualFitsBand", ScaleMode::ActualSize, k720x400, {800, 600}, {}, {39, 100}, -1, -1},
        // Actual size following the grabbed pointer: the view's edges reach
        // the target's, the middle shows the middle.
        PointCase{
            "FollowTopLeft", ScaleMode::ActualSize, k1080p, {800, 600}, {}, {0, 0}, 0, 0, true},
        PointCase{"FollowBottomRight",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {},
                  {799, 599},
                  32767,
                  32767,
                  true},
        PointCase{"FollowMiddle",
                  ScaleMode::ActualSize,
                  k1080p,
                  {800, 600},
                  {},
                  {400, 300},
                  16409,
                  16399,
                  true},
        // Only the axis that does not fit scrolls; the other stays centred.
        PointCase{"FollowOneAxis",
                  ScaleMode::ActualSize,
                  {1920, 400},
                  {800, 600},
                  {},
                  {799, 100},
                  32767,
                  0,
                  true}),
    [](const testing::TestParamInfo<PointCase> &p) { return std::string(p.param.name); });

// Catches a whole factor that does not fit or is not the largest that does,
// and a scroll range that lets the view run past the picture.
TEST(ViewScale, PlacesThePicture)
{
    const struct
    {
        ScaleMode mode;
        input::Size target;
        input::Size view;
        int factor;
        input::Area picture;
    } cases[] = {
        {ScaleMode::Integer, {720, 400}, {1439, 1000}, 1, {359, 300, 720, 400}},
        {ScaleMode::Integer, {720, 400}, {1440, 800}, 2, {0, 0, 1440, 800}},
        {ScaleMode::Integer, {640, 480}, {1920, 1440}, 3, {0, 0, 1920, 1440}},
        {ScaleMode::Integer, {640, 480}, {2000, 1439}, 2, {360, 239, 1280, 960}},
        {ScaleMode::Fit, {1920, 1080}, {945, 610}, 0, {0, 39, 945, 532}},
        {ScaleMode::ActualSize, {1920, 1080}, {800, 600}, 1, {0, 0, 1920, 1080}},
    };
    for (const auto &c : cases) {
        const input::Placement p = input::place(c.mode, c.target, c.view);
        EXPECT_EQ(p.factor, c.factor) << c.view.width << "x" << c.view.height;
        EXPECT_EQ(p.picture.left, c.picture.left);
        EXPECT_EQ(p.picture.top, c.picture.top);
        EXPECT_EQ(p.picture.width, c.picture.width);
        EXPECT_EQ(p.picture.height, c.picture.height);
    }
    const input::Point max = input::maxScroll({1920, 1080}, {800, 600});
    EXPECT_EQ(max.x, 1120);
    EXPECT_EQ(max.y, 480);
    const input::Point none = input::maxScroll({720, 400}, {800, 600});
    EXPECT_EQ(none.x, 0);
    EXPECT_EQ(none.y, 0);
}

// Catches a following scroll that never reaches the end (the target's last
// columns out of reach of the grabbed pointer), runs past it, or moves
// backwards as the pointer moves on.
TEST(ViewScale, FollowingScrollCoversTheWholeRange)
{
    const input::Size target{1920, 1080}, view{800, 600};
    const input::Point max = input::maxScroll(target, view);
    int last = -1;
    for (int x = -5; x < view.width + 5; ++x) {
        const input::Point s = input::followScroll(target, view, {x, 0});
        EXPECT_GE(s.x, last) << x;
        EXPECT_GE(s.x, 0);
        EXPECT_LE(s.x, max.x);
        last = s.x;
    }
    EXPECT_EQ(last, max.x);
    EXPECT_EQ(input::followScroll({720, 400}, view, {799, 599}).x, 0);
}

// Catches a stored name that does not come back as its mode, and an unknown
// or damaged value that leaves the view in a mode nobody chose.
TEST(ViewScale, ModeNamesRoundTrip)
{
    for (ScaleMode m : {ScaleMode::Fit, ScaleMode::ActualSize, ScaleMode::Integer})
        EXPECT_EQ(input::scaleModeFromName(input::scaleModeName(m)), m);
    EXPECT_STREQ(input::scaleModeName(ScaleMode::Fit), "fit");
    EXPECT_STREQ(input::scaleModeName(ScaleMode::ActualSize), "actual");
    EXPECT_STREQ(input::scaleModeName(ScaleMode::Integer), "integer");
    for (const char *bad : {"", "Integer", "zoom", "actual "})
        EXPECT_EQ(input::scaleModeFromName(bad), ScaleMode::Fit) << bad;
}

} // namespace
