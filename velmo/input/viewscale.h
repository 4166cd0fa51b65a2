// Where the target's picture sits in the view in each scale mode, and which
// target pixel, as an absolute pointer value, lies under a view position.
//
// The absolute pointer covers only what is shown: the corners of the visible
// picture map to the target's corresponding pixels, exactly at the edges, so
// a click on the last visible column lands on that column of the target and
// not a few pixels short of it.
//
// Plain values, no Qt. Threads: any.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "input/pointer.h"

namespace input {

enum class ScaleMode
{
    Fit,        // the whole picture, as large as fits, aspect kept, centred
    ActualSize, // one target pixel per view pixel; scrolled where it does not fit
    Integer,    // the largest whole factor that fits, centred (Fit when not even 1 does)
};

struct Size
{
    int width = 0;
    int height = 0;
};

// The picture in view coordinates.
struct Placement
{
    // The whole picture at its drawn size; in actual size it can be larger
    // than the view and start left of or above it (the scroll position).
    Area picture;
    // The part of the view it covers; the rest is black bands.
    Area shown;
    // Whole factor of Integer and ActualSize; 0 for Fit.
    int factor = 0;
};

// The mode's name as the settings keep it ("fit", "actual", "integer"), and
// back; a name this version does not know is Fit, the mode of old settings.
const char *scaleModeName(ScaleMode mode);
ScaleMode scaleModeFromName(std::string_view name);

// How far actual size can scroll on each axis (0 where the picture fits).
Point maxScroll(Size target, Size view);

// The scroll position that follows the pointer at view position `pos` in
// actual size: the view's first column shows the target's first, its last
// the target's last, and the columns between the parts in proportion, so
// that moving the grabbed pointer to an edge of the view brings that edge of
// the target into it. Clamped into the view; 0 where the picture fits.
Point followScroll(Size target, Size view, Point pos);

// The picture of a `target`-sized screen in a `view`-sized view. `scroll` is
// the target pixel at the view's top left in actual size, clamped to
// 0..maxScroll(); the other modes ignore it.
Placement place(ScaleMode mode, Size target, Size view, Point scroll = {});

// The target pixel under view position `pos`; none outside the shown part.
// Whole factors take the pixel the position lies in; Fit spreads the shown
// picture's first to last column over the target's first to last.
std::optional<Point> targetPixel(const Placement &p, Size target, Point pos);

// A target pixel as the absolute pointer's value: 0 at the first pixel,
// 32767 at the last, rounded to the nearest value between.
uint16_t absoluteValue(int pixel, int length);

} // namespace input
