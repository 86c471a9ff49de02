// Inside the pictures layer: a GdkPixbuf scaled to fit and copied out as RGBA.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/pictures/pixels.h"

namespace sorvik::pictures {

// The pixbuf, scaled down to fit max_side x max_side when larger, as straight RGBA.
Result<RgbaImage> fitted_rgba(GdkPixbuf* pixbuf, int max_side);

}  // namespace sorvik::pictures
