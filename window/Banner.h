#pragma once

#include <QPixmap>

// The product banner at the top of the window: a set-top box taking new firmware over its
// serial cable. Drawn once, at its own size.
inline constexpr int BannerWidth = 225;
inline constexpr int BannerHeight = 85;

QPixmap PaintBanner();
