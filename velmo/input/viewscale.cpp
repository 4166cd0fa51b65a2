/*
 * Works out, keeping no state, where a scaled picture lies in a view and which target pixel a view
 * position means. The Placement from place() goes to targetPixel() with the same target size, and
 * each coordinate found there can go through absoluteValue(). Proportions are rounded to nearest
 * in integers by doubling numerator and denominator, in 64 bits so the products do not overflow.
 */
#include "input/viewscale.h"

#include <algorithm>

namespace input {

namespace {

// Centred on an axis where `drawn` fits into `view`, else starting at -scroll.
int start(int drawn, int view, int scroll)
{
    // The clamp's upper bound is above 0 here, as equal sizes take the first branch. Drawn 1920 in
    // a view of 1280 with scroll 700 is held to 640 and starts at -640.
    return drawn <= view ? (view - drawn) / 2 : -std::clamp(scroll, 0, drawn - view);
}

Area intersect(const Area &a, int viewWidth, int viewHeight)
{
    const int left = std::max(a.left, 0);
    const int top = std::max(a.top, 0);
    const int right = std::min(a.left + a.width, viewWidth);
    const int bottom = std::min(a.top + a.height, viewHeight);
    // Without overlap right falls below left, so the size is held at 0 instead of going negative.
    return Area{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

} // namespace

const char *scaleModeName(ScaleMode mode)
{
    switch (mode) {
    case ScaleMode::ActualSize:
        return "actual";
    case ScaleMode::Integer:
        return "integer";
    case ScaleMode::Fit:
        break;
    }
    return "fit";
}

ScaleMode scaleModeFromName(std::string_view name)
{
    if (name == "actual")
        return ScaleMode::ActualSize;
    if (name == "integer")
        return ScaleMode::Integer;
    return ScaleMode::Fit;
}

Point maxScroll(Size target, Size view)
{
    return Point{std::max(target.width - view.width, 0), std::max(target.height - view.height, 0)};
}

Point followScroll(Size target, Size view, Point pos)
{
    const Point max = maxScroll(target, view);
    // The pointer's share of the view, rounded to the nearest scroll step:
    // exactly 0 at the first column and the whole range at the last.
    auto follow = [](int p, int length, int range) {
        // A length of 1 would make the divisor below 0.
        if (range <= 0 || length <= 1)
            return 0;
        const int64_t clamped = std::clamp(p, 0, length - 1);
        // View length 101, range 50, p 33: (3300 + 100) / 200 = 17, the exact 16.5 rounded up.
        return int((clamped * range * 2 + (length - 1)) / (int64_t(length - 1) * 2));
    };
    return Point{follow(pos.x, view.width, max.x), follow(pos.y, view.height, max.y)};
}

Placement place(ScaleMode mode, Size target, Size view, Point scroll)
{
    Placement p;
    if (target.width <= 0 || target.height <= 0 || view.width <= 0 || view.height <= 0)
        return p;
    int factor = 0;
    if (mode == ScaleMode::ActualSize)
        factor = 1;
    else if (mode == ScaleMode::Integer)
        factor = std::min(view.width / target.width, view.height / target.height);
    // The integer division gives 0 when the target exceeds the view on either axis, so Integer
    // then falls through to the fitted branch and p.factor stays 0, which makes targetPixel()
    // spread.
    if (factor >= 1) {
        const int w = target.width * factor;
        const int h = target.height * factor;
        p.picture = Area{start(w, view.width, scroll.x), start(h, view.height, scroll.y), w, h};
        p.factor = factor;
    } else {
        // Fit: the axis that runs out first decides; the other is rounded to
        // the nearest pixel and centred.
        int w = view.width;
        // 1920x1080 in 1000x500: full width needs height 563, too much, so height becomes 500 and
        // width 889, starting at column 55.
        int h = int((int64_t(target.height) * w * 2 + target.width) / (int64_t(target.width) * 2));
        if (h > view.height) {
            h = view.height;
            w = int((int64_t(target.width) * h * 2 + target.height) / (int64_t(target.height) * 2));
        }
        // A very long, thin target can round to 0 on its short side; one pixel stays visible.
        w = std::max(w, 1);
        h = std::max(h, 1);
        p.picture = Area{(view.width - w) / 2, (view.height - h) / 2, w, h};
    }
    p.shown = intersect(p.picture, view.width, view.height);
    return p;
}

std::optional<Point> targetPixel(const Placement &p, Size target, Point pos)
{
    if (!p.shown.contains(pos) || target.width <= 0 || target.height <= 0)
        return std::nullopt;
    // Measured from the whole picture, not the shown part: with left at -640, view column 0 gives
    // dx 640.
    const int dx = pos.x - p.picture.left;
    const int dy = pos.y - p.picture.top;
    if (p.factor >= 1)
        return Point{dx / p.factor, dy / p.factor};
    // First drawn column to the first target column, last to last.
    auto spread = [](int d, int drawn, int length) {
        if (drawn <= 1)
            return 0;
        return int((int64_t(d) * (length - 1) * 2 + (drawn - 1)) / (int64_t(drawn - 1) * 2));
    };
    return Point{spread(dx, p.picture.width, target.width),
                 spread(dy, p.picture.height, target.height)};
}

uint16_t absoluteValue(int pixel, int length)
{
    if (length <= 1)
        return 0;
    const int64_t clamped = std::clamp(pixel, 0, length - 1);
    // Pixel 960 of 1920 gives 16392; pixel 1919 gives exactly 32767.
    return uint16_t((clamped * 32767 * 2 + (length - 1)) / (int64_t(length - 1) * 2));
}

} // namespace input
